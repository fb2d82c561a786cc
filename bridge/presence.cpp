/*
 * Follows each tag from its first sighting to its departure. An ordered map owns the figures, a
 * list orders the tags by last sighting, and a hash index leads from a TID to both. A sighting
 * moves its tag to the back of the list, expire() takes from the front, and the present pages are
 * told of each change.
 */
#include "presence.h"

#include <algorithm>
#include <iterator>

namespace bridge {

std::optional<Event> Presence::sighted(const common::Instant &now, std::uint64_t seq,
                                       const Sighting &sighting) {
    pages_.sighting(now);
    const auto found = places_.find(sighting.tid);
    const bool arrived = found == places_.end();
    Tags::iterator it;
    if (arrived) {
        it = tags_.try_emplace(sighting.tid).first;
        by_last_seen_.push_back(it);
        // The key views the string inside the map's node, so it stays valid until the tag leaves
        // tags_.
        places_.emplace(it->first, Place{it, std::prev(by_last_seen_.end())});
    } else {
        it = found->second.tag;
        by_last_seen_.splice(by_last_seen_.end(), by_last_seen_, found->second.in_order);
    }
    TagFigures &tag = it->second;
    tag.epc = sighting.epc;
    tag.last_seen_ms = now.wall_ms;
    tag.last_seen_mono_ms = now.mono_ms;
    tag.rssi = sighting.rssi;
    tag.last_seq = seq;
    ++tag.count;
    if (!arrived) {
        tag.rssi_max = std::max(tag.rssi_max, sighting.rssi);
        pages_.touched(tag, now);
        return std::nullopt;
    }
    tag.tid = sighting.tid;
    tag.first_seen_ms = now.wall_ms;
    tag.first_seen_mono_ms = now.mono_ms;
    tag.rssi_max = sighting.rssi;
    // After the figures are set: add() also writes the tag's page and place, before the event
    // copies the tag.
    pages_.add(tag, now);
    return Event{EventKind::arrived, seq, now.wall_ms, tag, ++events_};
}

std::vector<Event> Presence::expire(const common::Instant &now) {
    std::vector<Event> gone;
    // Last seen at 1000, reader back at 5000, 10000 ms allowed: the tag departs at 15000, not
    // 11000.
    while (!held_since_mono_ms_ && !by_last_seen_.empty() &&
           now.mono_ms - std::max(by_last_seen_.front()->second.last_seen_mono_ms, resumed_mono_ms_) >=
               leave_after_ms_) {
        const Tags::iterator it = by_last_seen_.front();
        by_last_seen_.pop_front();
        // The index and the pages refer into the map's node, so they let go of the tag before
        // tags_.erase() frees it.
        places_.erase(it->first);
        pages_.remove(it->second, now);
        gone.push_back({EventKind::departed, it->second.last_seq, now.wall_ms, restated(it->second, now), ++events_});
        tags_.erase(it);
    }
    return gone;
}

std::optional<std::int64_t> Presence::next_departure() const {
    if (by_last_seen_.empty() || held_since_mono_ms_) {
        return std::nullopt;
    }
    // The same for every tag: the least recently sighted still goes first.
    return std::max(by_last_seen_.front()->second.last_seen_mono_ms, resumed_mono_ms_) + leave_after_ms_;
}

void Presence::hold(const common::Instant &now) {
    if (held_since_mono_ms_) {
        return;
    }
    held_since_mono_ms_ = now.mono_ms;
    pages_.all_due(now); // every page now says lost_since
}

void Presence::resume(const common::Instant &now) {
    if (!held_since_mono_ms_) {
        return;
    }
    held_since_mono_ms_.reset();
    resumed_mono_ms_ = now.mono_ms;
    pages_.all_due(now);
}

} // namespace bridge
