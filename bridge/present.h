// The retained present set, cut into pages: each page holds at most a fixed
// number of tags, so every message stays small however many tags are
// present, and a consumer that subscribes late receives a few hundred
// retained messages at most (100,000 tags: 200 pages) rather than one per
// tag. This file decides which page a tag lives on and which message is due
// when; it knows no JSON and no broker, and every time comes in.
#pragma once

#include "stamps.h"
#include "tag.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace bridge {

struct PagesConfig {
    // 500 of the largest entries a tag can make (its count at 2^64 - 1,
    // RSSIs at INT_MIN) still fit in PRESENT_MESSAGE_MAX_BYTES.
    std::size_t tags_per_page = 500;
    // A page whose tags came or went, and the summary, at most this often.
    std::int64_t min_interval_ms = 1'000;
    // A page whose tags were merely read again waits this long per page in
    // use (at least min_interval_ms, at most refresh_ms): the figures of
    // many pages cost no more than 10 pages a second, some 1 MB/s.
    std::int64_t figures_ms_per_page = 100;
    // Each retained message is sent again at least this often, changed or
    // not: it renews the message's expiry.
    std::int64_t refresh_ms = 10'000;
    // Messages per second for the whole set: at most the larger of this and
    // the sightings of the second before.
    std::uint64_t min_budget = 200;
};

// The documented bound on a present message, below any broker's smallest
// sensible maximum packet size.
constexpr std::size_t PRESENT_MESSAGE_MAX_BYTES = 128 * 1024;

// A retained message due: the summary, a page, or the clearing of a page
// that is no longer used (an empty retained message deletes it).
struct PresentItem {
    enum class Kind { summary, page, clear };
    Kind kind = Kind::summary;
    std::size_t page = 0;
    bool operator==(const PresentItem &other) const = default;
};

class PresentPages {
  public:
    explicit PresentPages(const PagesConfig &config);

    // A tag arrives: it takes a place on the lowest page with room and keeps
    // it until it departs, so that its page alone changes.
    void add(TagFigures &tag, const common::Instant &now);
    void remove(const TagFigures &tag, const common::Instant &now);
    // A present tag read again: its figures changed.
    void touched(const TagFigures &tag, const common::Instant &now);
    // Every sighting, for the budget.
    void sighting(const common::Instant &now);
    // Everything is sent again, as soon as the budget allows: a new
    // connection may be to a broker that lost what it retained.
    void all_due(const common::Instant &now);

    // What to publish now, if anything; published() once it went.
    std::optional<PresentItem> next(const common::Instant &now);
    void published(const PresentItem &item, const common::Instant &now);
    // The page was larger than the broker takes: published() as well, but
    // its retained copy is cleared (a stale page must not pass for the
    // current one) and the set is incomplete until it goes whole.
    void too_large(std::size_t page, const common::Instant &now);
    // Whether every page in use last went to the broker whole.
    bool complete() const { return too_large_.empty(); }
    // When next() has something (monotonic ms), if ever without news.
    std::optional<std::int64_t> due_at() const;

    // Pages 0 to pages() - 1 are in use; some may be empty.
    std::size_t pages() const { return pages_.size(); }
    std::size_t count() const { return count_; }
    const std::vector<TagFigures *> &page(std::size_t number) const { return pages_[number].tags; }

  private:
    // Keys of the schedule: the summary is -1, a page its number.
    using Id = std::int64_t;
    static constexpr Id SUMMARY = -1;
    struct Slot {
        std::optional<std::int64_t> last_ms; // last published
        std::int64_t due_ms = 0;
    };
    struct Page {
        std::vector<TagFigures *> tags;
        Slot slot;
    };
    Slot &slot(Id id) { return id == SUMMARY ? summary_ : pages_[static_cast<std::size_t>(id)].slot; }
    void schedule(Id id, std::int64_t due_ms);
    // Its content changed: due interval_ms after it last went.
    void changed(Id id, const common::Instant &now, std::int64_t interval_ms);
    void changed(Id id, const common::Instant &now) { changed(id, now, config_.min_interval_ms); }
    void roll_window(std::int64_t now_ms);
    bool budget_left() const;

    PagesConfig config_;
    std::vector<Page> pages_;
    std::set<std::size_t> with_room_;
    std::set<std::size_t> to_clear_;
    std::set<std::size_t> too_large_; // pages the broker would not take
    std::size_t count_ = 0;
    Slot summary_;
    std::set<std::pair<std::int64_t, Id>> schedule_; // (due_ms, id)

    std::int64_t window_ms_ = 0; // start of the budget's current second
    std::uint64_t sent_in_window_ = 0;
    std::uint64_t sightings_in_window_ = 0;
    std::uint64_t sightings_before_ = 0; // in the second before
};

// The message expiry of the retained present messages, in seconds: a tag
// would have departed by then, had the bridge still been there.
std::uint32_t present_expiry_s(std::int64_t leave_after_ms, const PagesConfig &config);

} // namespace bridge
