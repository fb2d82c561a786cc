// The reader's state as the monitor's lines tell it (connecting, connected,
// lost...), since when, and the counters of the status message. It knows
// lines (line.h) and how the monitor ended; it knows no tags, no JSON and
// no broker.
#pragma once

#include "line.h"
#include "stamps.h"

#include <cstdint>
#include <optional>

namespace bridge {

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
    explicit Status(const common::Instant &start)
        : since_ms_(start.wall_ms), since_mono_ms_(start.mono_ms) {}

    // Returns whether the state changed.
    bool line(const common::Instant &now, const Line &line);
    // The monitor ended and is to be started again: the reader is missed
    // from now (lost, or connect-failed if it never connected), unless it
    // was missed already; since stays the moment it was first missed.
    bool missed(const common::Instant &now);
    // The monitor was started again while the reader is missed.
    void attempted() { ++attempts; }
    bool ended(const common::Instant &now, const Ending &ending);
    bool offline(const common::Instant &now);

    State state() const { return state_; }
    std::int64_t since_ms() const { return since_ms_; } // as stamped when the state began
    std::int64_t since_mono_ms() const { return since_mono_ms_; }
    const std::optional<Ending> &ending() const { return ending_; }
    std::uint64_t lines = 0;
    std::uint64_t sightings = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t attempts = 0; // monitor starts since the reader was first missed

  private:
    bool enter(const common::Instant &now, State state);
    State state_ = State::connecting;
    std::int64_t since_ms_;
    std::int64_t since_mono_ms_;
    bool was_connected_ = false;
    std::optional<Ending> ending_;
};

} // namespace bridge
