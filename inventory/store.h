// Where the stays are kept, behind one interface so that a second backend
// is a room of its own and no change elsewhere. Every call is a
// transaction of its own; commit() writes a whole batch or nothing. Times
// are wall-clock ms since the Unix epoch, UTC.
#pragma once

#include "result.h"
#include "stay.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inventory {

// A site event kept with the batch that decided it until the broker has
// it: one decided just before a crash is published after it (its id is its
// content's, so a consumer knows it again if it came twice).
struct KeptEvent {
    std::string id;
    std::string body; // its JSON, as published
    bool operator==(const KeptEvent &) const = default;
};

// What ingest writes at once: the stays that changed (each whole, the
// latest version; a stay is found by tid and arrived_ms), the cursors of
// the runs whose events the batch took, and the site's events.
struct Batch {
    std::vector<Stay> stays;
    std::vector<Cursor> cursors;
    std::vector<KeptEvent> events{};        // the site events the batch decided
    std::vector<std::string> published{};   // ids of kept events the broker now has
};

// A tag as the questions name it.
struct Tag {
    std::string tid;
    std::string epc; // the latest
};

// A zone or a reader.
struct Place {
    enum class Kind { zone, reader };
    Kind kind = Kind::zone;
    std::string name;
};

// What a connection to a store may do.
enum class Access {
    read_write, // the service: makes the store's tables when missing
    read_only,  // the questions: the store must hold an inventory already
};

// A place in one store's own order of its stays, which only that store
// reads (a row's id, a key).
struct StayPosition {
    std::int64_t first = 0;
    std::int64_t second = 0;
};
// A page of every stay, and where the next begins (none after the last).
struct StayPage {
    std::vector<Stay> stays;
    std::optional<StayPosition> next;
};

struct ZoneCount {
    std::string zone;
    std::uint64_t tags = 0;
};

class Store {
  public:
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    virtual ~Store() = default;

    virtual common::Outcome commit(const Batch &batch) = 0;

    // What ingest needs on start.
    virtual common::Result<std::vector<Stay>> open_stays() = 0;
    virtual common::Result<std::vector<Cursor>> cursors() = 0;
    // The kept events not yet published, in the order they were decided.
    virtual common::Result<std::vector<KeptEvent>> unpublished_events() = 0;

    // The tags whose TID or EPC starts with prefix (case-insensitive
    // hexadecimal), at most limit of them: more than one is ambiguous.
    virtual common::Result<std::vector<Tag>> find_tags(std::string_view prefix, std::size_t limit) = 0;
    // The tag's open stay, or its last one.
    virtual common::Result<std::optional<Stay>> latest_stay(const std::string &tid) = 0;
    // The tag's stays that overlap [since_ms, until_ms], oldest first.
    virtual common::Result<std::vector<Stay>> history(const std::string &tid, std::int64_t since_ms,
                                                      std::int64_t until_ms) = 0;
    // The stays at the place at time_ms: arrived at or before it, and open
    // or left after it.
    virtual common::Result<std::vector<Stay>> at(const Place &place, std::int64_t time_ms) = 0;
    // Open stays per zone, now.
    virtual common::Result<std::vector<ZoneCount>> zones() = 0;
    // What a name on the command line is: a zone the store has seen, else
    // a reader it has seen, else nothing.
    virtual common::Result<std::optional<Place>> find_place(const std::string &name) = 0;

    // Every stay, a page at a time, for a copy of the store: at most limit
    // after the position (from the first without one), in the store's order.
    virtual common::Result<StayPage> stays_page(const std::optional<StayPosition> &after, std::size_t limit) = 0;

    // Retention: deletes at most batch stays that ended before before_ms
    // and returns how many went, so that the caller deletes in small
    // transactions between batches of ingest; 0 when none is left. A
    // backend that drops a whole month of stays at once (a table dropped
    // costs the same whatever its rows) may return more than batch.
    virtual common::Result<std::uint64_t> forget_before(std::int64_t before_ms, std::size_t batch) = 0;
};

} // namespace inventory
