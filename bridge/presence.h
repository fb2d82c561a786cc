// Which tags are present: arrivals and departures from the sightings and
// the monotonic clock, held while the reader is missed, and the present
// pages kept in step (present.h). It knows sightings (line.h) and tags'
// figures (tag.h); it knows no JSON, no broker and no reader state: it is
// told when the reader is missed and when it is back.
#pragma once

#include "line.h"
#include "present.h"
#include "stamps.h"
#include "tag.h"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bridge {

enum class EventKind { arrived, departed };

struct Event {
    EventKind kind = EventKind::arrived;
    std::uint64_t seq = 0; // the sighting that made it, or the tag's last one
    std::int64_t time_ms = 0;
    TagFigures tag;
    // Its place among the run's events, from 1: a consumer that finds a gap
    // in it knows it missed an event, and how many.
    std::uint64_t number = 0;
};

// The set of tags present. A tag (its TID) arrives with its first sighting
// and departs once it has not been seen for leave_after_ms. While the reader
// is missed (held) no tag departs: the reader stopped looking, the tags did
// not go; once it is back, a tag departs leave_after_ms after the later of
// its last sighting and the reader's return. A sighting of a tag present and the next departure
// cost the same however many tags are present; an arrival and a departure add
// a logarithm (the ordered map behind tags()).
class Presence {
  public:
    explicit Presence(std::int64_t leave_after_ms, const PagesConfig &pages = {})
        : leave_after_ms_(leave_after_ms), pages_(pages) {}
    // Its index holds places in its own map: a copy would point into this one.
    Presence(const Presence &) = delete;
    Presence &operator=(const Presence &) = delete;
    Presence(Presence &&) = default;
    Presence &operator=(Presence &&) = default;
    ~Presence() = default;

    // An arrived event for a tag not present before. The monotonic times
    // passed in never go back from one call to the next.
    std::optional<Event> sighted(const common::Instant &now, std::uint64_t seq,
                                 const Sighting &sighting);
    // The tags gone by now, oldest sighting first.
    std::vector<Event> expire(const common::Instant &now);
    // When the next tag departs (monotonic ms), if any is present and the
    // reader is not missed.
    std::optional<std::int64_t> next_departure() const;
    // The reader is missed from now: the tags stay. Again while held: no change.
    void hold(const common::Instant &now);
    // The reader is back: departures count from now at the earliest.
    void resume(const common::Instant &now);
    // Since when the reader is missed (monotonic ms), while it is.
    std::optional<std::int64_t> held_since() const { return held_since_mono_ms_; }

    const std::map<std::string, TagFigures> &tags() const { return tags_; }
    // The set as retained messages: which is due, and the tags of each page.
    PresentPages &pages() { return pages_; }
    const PresentPages &pages() const { return pages_; }

  private:
    using Tags = std::map<std::string, TagFigures>;
    // The present tags, the least recently sighted first. Times come in
    // order (the monotonic clock), so a sighting moves its tag to the back
    // and departures are taken from the front, never found by walking the set.
    using Order = std::list<Tags::iterator>;
    struct Place {
        Tags::iterator tag;
        Order::iterator in_order;
    };

    std::int64_t leave_after_ms_;
    std::optional<std::int64_t> held_since_mono_ms_;
    std::int64_t resumed_mono_ms_ = 0; // no departure counts from before it
    std::uint64_t events_ = 0;          // made so far: the last Event::number
    Tags tags_;
    Order by_last_seen_;
    // Every tag of tags_ by its TID (a view of tags_' own key), so that a
    // sighting finds its tag without searching the ordered map.
    std::unordered_map<std::string_view, Place> places_;
    PresentPages pages_;
};

} // namespace bridge
