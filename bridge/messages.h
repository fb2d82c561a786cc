// The text of every message the bridge publishes and of status.json: the
// JSON of a sighting, a frame line, an event, the present set, the status
// and the last will. It knows what the other rooms hold (lines, events, the
// reader's state, the present pages, the broker's state as a status tells
// it) and turns it into bytes; it decides nothing and sends nothing.
#pragma once

#include "broker_state.h"
#include "line.h"
#include "present.h"
#include "presence.h"
#include "reader_status.h"
#include "stamps.h"
#include "tag.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// What identifies the messages of one run of the bridge.
struct RunInfo {
    std::string run;
    std::string reader;
};

std::string sighting_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                          const Sighting &sighting);
std::string frame_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                       std::string_view line);
std::string event_json(const RunInfo &run, const Event &event);
// The retained present set: a summary (how many tags, on how many pages) and
// each page's tags, their times restated with now's anchor.
// complete is false while a page is larger than the broker takes.
std::string present_summary_json(const RunInfo &run, const common::Instant &now,
                                 const PresentPages &pages);
// lost_since_mono_ms: while the reader is missed, each tag says since when.
std::string present_page_json(const RunInfo &run, const common::Instant &now, std::size_t number,
                              const std::vector<TagFigures *> &tags,
                              std::optional<std::int64_t> lost_since_mono_ms = std::nullopt);
struct Counters {
    std::uint64_t queued = 0;
    std::uint64_t dropped = 0;
    std::uint64_t refused = 0;      // publishes the broker refused
    std::int64_t clock_step_ms = 0; // common::Stamps::last_step_ms
};
// The bridge's side of the broker, for the status (status.json above all:
// a broker that refuses the credentials gets no status).
using common::BrokerState;
const char *broker_state_name(BrokerState state);
// since is restated with now's anchor, so it is never after time.
std::string status_json(const RunInfo &run, const common::Instant &now, const Status &status,
                        const Counters &counters, BrokerState broker);
// The last will: "offline" with the reader and the run only, since the will
// is set before connecting and any time or counter in it would be old when
// the broker publishes it.
std::string will_json(const RunInfo &run);

} // namespace bridge
