// The bridge's pure core: what a monitor line says, which tags are present,
// what state the reader is in, and the JSON of every message. No I/O and no
// clock of its own: every time comes in as an argument.
#pragma once

#include "present.h"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bridge {

// A moment on both clocks: the wall clock for the times in messages, the
// monotonic one for every interval, so that a clock step never makes a tag
// leave or stay.
struct Instant {
    std::int64_t wall_ms = 0; // milliseconds since the Unix epoch, UTC: a stamp from Stamps
    std::int64_t mono_ms = 0;
};

// Turns one reading of both clocks into an Instant whose wall time is an
// anchor on the wall clock plus the monotonic time elapsed since, so that
// stamps keep the order and the intervals of the monotonic clock. When the
// wall clock moves more than MAX_DRIFT_MS against the monotonic one (network
// time arriving on a box without a clock chip, an operator setting it), the
// step is remembered, and a step forward moves the anchor with it; a step
// back does not, so that a run's stamps never go back: they stay ahead of
// the wall clock by that step until the bridge starts again.
class Stamps {
  public:
    static constexpr std::int64_t MAX_DRIFT_MS = 1000;
    Instant at(std::int64_t wall_ms, std::int64_t mono_ms);
    // The last step of the wall clock taken in, 0 if none.
    std::int64_t last_step_ms() const { return last_step_ms_; }
    std::uint64_t steps() const { return steps_; }

  private:
    std::optional<std::int64_t> clock_offset_ms_; // wall - monotonic, as the wall clock has it now
    std::int64_t stamp_offset_ms_ = 0;             // the stamps' own: never lower than before
    std::int64_t last_step_ms_ = 0;
    std::uint64_t steps_ = 0;
};

// A time kept on the monotonic clock, stated on the wall clock as now sees it.
inline std::int64_t wall_of(const Instant &now, std::int64_t mono_ms) { return now.wall_ms - (now.mono_ms - mono_ms); }

// "2026-12-16T07:46:15.123Z".
std::string iso_time(std::int64_t wall_ms);
// The same appended to out.
void put_iso_time(std::string &out, std::int64_t wall_ms);

struct Sighting {
    std::string tid;
    std::string epc;
    int rssi = 0;
};

enum class LineKind { sighting, send, recv, connect_failed, connection_lost, other };

struct Line {
    LineKind kind = LineKind::other;
    Sighting sighting; // for LineKind::sighting
};

// One monitor line without its newline. A PRESENT line counts as a sighting
// only when it has its exact form; anything else is passed on as it is.
Line parse_line(std::string_view text);

// The figures kept for a tag while it is present.
struct TagFigures {
    std::string tid;
    std::string epc; // the latest
    std::int64_t first_seen_ms = 0; // wall clock
    std::int64_t last_seen_ms = 0;
    std::int64_t last_seen_mono_ms = 0;
    std::uint64_t count = 0;
    int rssi = 0; // the latest
    int rssi_max = 0;
    std::uint64_t last_seq = 0;
    std::int64_t first_seen_mono_ms = 0;
    // Where the tag is in the present pages (present.h): its page, and its
    // place on that page.
    std::uint32_t page = 0;
    std::uint32_t place = 0;
};

// The tag's times restated with now's anchor: a tag seen before a step of
// the wall clock keeps first_seen <= last_seen <= now.
TagFigures restated(const TagFigures &tag, const Instant &now);

enum class EventKind { arrived, departed };

struct Event {
    EventKind kind = EventKind::arrived;
    std::uint64_t seq = 0; // the sighting that made it, or the tag's last one
    std::int64_t time_ms = 0;
    TagFigures tag;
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
    std::optional<Event> sighted(const Instant &now, std::uint64_t seq, const Sighting &sighting);
    // The tags gone by now, oldest sighting first.
    std::vector<Event> expire(const Instant &now);
    // When the next tag departs (monotonic ms), if any is present and the
    // reader is not missed.
    std::optional<std::int64_t> next_departure() const;
    // The reader is missed from now: the tags stay. Again while held: no change.
    void hold(const Instant &now);
    // The reader is back: departures count from now at the earliest.
    void resume(const Instant &now);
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
    Tags tags_;
    Order by_last_seen_;
    // Every tag of tags_ by its TID (a view of tags_' own key), so that a
    // sighting finds its tag without searching the ordered map.
    std::unordered_map<std::string_view, Place> places_;
    PresentPages pages_;
};

enum class State { connecting, connected, lost, connect_failed, ended, offline };
const char *state_name(State state);

// How the monitor ended: an exit status or a signal.
struct Ending {
    std::optional<int> exit_status;
    std::optional<int> signal;
};

// The reader's state as the monitor's lines tell it, with the counters of
// the status message.
class Status {
  public:
    explicit Status(const Instant &start) : since_ms_(start.wall_ms), since_mono_ms_(start.mono_ms) {}

    // Returns whether the state changed.
    bool line(const Instant &now, const Line &line);
    // The monitor ended and is to be started again: the reader is missed
    // from now (lost, or connect-failed if it never connected), unless it
    // was missed already; since stays the moment it was first missed.
    bool missed(const Instant &now);
    // The monitor was started again while the reader is missed.
    void attempted() { ++attempts; }
    bool ended(const Instant &now, const Ending &ending);
    bool offline(const Instant &now);

    State state() const { return state_; }
    std::int64_t since_ms() const { return since_ms_; } // as stamped when the state began
    std::int64_t since_mono_ms() const { return since_mono_ms_; }
    const std::optional<Ending> &ending() const { return ending_; }
    std::uint64_t lines = 0;
    std::uint64_t sightings = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t attempts = 0; // monitor starts since the reader was first missed

  private:
    bool enter(const Instant &now, State state);
    State state_ = State::connecting;
    std::int64_t since_ms_;
    std::int64_t since_mono_ms_;
    bool was_connected_ = false;
    std::optional<Ending> ending_;
};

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
std::string present_summary_json(const RunInfo &run, const Instant &now, const PresentPages &pages);
// lost_since_mono_ms: while the reader is missed, each tag says since when.
std::string present_page_json(const RunInfo &run, const Instant &now, std::size_t number,
                              const std::vector<TagFigures *> &tags,
                              std::optional<std::int64_t> lost_since_mono_ms = std::nullopt);
struct Counters {
    std::uint64_t queued = 0;
    std::uint64_t dropped = 0;
    std::uint64_t refused = 0;      // publishes the broker refused
    std::int64_t clock_step_ms = 0; // Stamps::last_step_ms
};
// The bridge's side of the broker, for the status (status.json above all:
// a broker that refuses the credentials gets no status).
enum class BrokerState { connecting, connected, refused };
const char *broker_state_name(BrokerState state);
// since is restated with now's anchor, so it is never after time.
std::string status_json(const RunInfo &run, const Instant &now, const Status &status, const Counters &counters,
                        BrokerState broker);
// The last will: "offline" with the reader and the run only, since the will
// is set before connecting and any time or counter in it would be old when
// the broker publishes it.
std::string will_json(const RunInfo &run);

} // namespace bridge
