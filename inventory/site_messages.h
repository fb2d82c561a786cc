// The site's own topics, as JSON: PREFIX/site/events (one event a message)
// and the retained PREFIX/site/status. The one home of their field names.
// An event's id is the first 16 bytes of the SHA-256 of its content, in hex:
// the same event, replayed, has the same id, so a consumer drops repeats.
//
// site/events: id, event (entered, moved, left, dwell), tid, epc, zone and
// reader (where it is, or was for left), time (entered: its arrival; moved:
// its arrival at the new zone; left: its last sighting there; dwell: its
// arrival plus the zone's limit), since (its arrival at the zone it was in
// before, for moved; at its zone, otherwise); moved adds from_zone and
// from_reader, left adds end (departed, or reader_lost when its reader was
// lost and, back, never saw it again).
// site/status: state (the inventory's own), time, zones (tags per zone,
// known to be there), unknown (tags whose readers are lost), lag_ms (now
// minus the newest stamp taken), readers (each one's state, lost, missed
// events and refused messages), refused_elsewhere (on topics that name no
// reader), queries (the questions through the broker: answered, answered
// busy, and unanswerable for want of a response topic the inventory answers
// to).
#pragma once

#include "site.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace inventory {

inline constexpr std::string_view SITE_EVENTS_TOPIC = "site/events";
inline constexpr std::string_view SITE_STATUS_TOPIC = "site/status";


// The questions through the broker, counted.
struct QueryCounts {
    std::uint64_t answered = 0;
    std::uint64_t busy = 0;
    std::uint64_t unanswerable = 0;
};

std::string site_event_json(const SiteEvent &event);
// state is the inventory's own ("running", "store-full", ...: the edge's).
std::string site_status_json(const SiteFigures &figures, std::string_view state, const QueryCounts &queries,
                             std::int64_t wall_now_ms);

} // namespace inventory
