// One event of the site as the core decides it, and what makes it the
// same event on every replay: its id, a digest of its content. It knows no
// JSON and no broker (site_messages.h says it on the site's topics).
#pragma once

#include "stay.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace inventory {

enum class SiteEventKind { entered, moved, left, dwell };

// One event of the site. time_ms is when it happened: entered, the stay's
// arrival; moved, the arrival at the new zone; left, the stay's end (the
// last sighting); dwell, the arrival plus the zone's limit. since_ms is the
// arrival at the zone it was in before (moved) or is in (left, dwell).
struct SiteEvent {
    SiteEventKind kind = SiteEventKind::entered;
    std::string tid;
    std::string epc;
    std::string zone;
    std::string reader;
    std::string from_zone; // moved only
    std::string from_reader;
    std::int64_t time_ms = 0;
    std::int64_t since_ms = 0;
    StayEnd end = StayEnd::open; // left: departed or reader_lost
    std::string id;              // a digest of all of the above
    bool operator==(const SiteEvent &other) const = default;
};

// The name the site's messages use for a kind (stay.h names an end).
std::string kind_name(SiteEventKind kind);

// The digest of everything in the event but its id.
std::string event_id(const SiteEvent &event);
// Its first 16 bytes of SHA-256, in lower-case hex.
std::string digest_hex(std::string_view bytes);

} // namespace inventory
