// Time as the bridges tell it: a moment on both clocks (Instant), and the
// stamps that keep a run's wall times in the monotonic clock's order; a
// stamp's text is iso_time.h's. It knows no reader, no tag and no message;
// read() is the one place that reads the clocks, everything else takes the
// time in.
#pragma once

#include "iso_time.h"

#include <cstdint>
#include <optional>

namespace common {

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
    std::int64_t stamp_offset_ms_ = 0;            // the stamps' own: never lower than before
    std::int64_t last_step_ms_ = 0;
    std::uint64_t steps_ = 0;
};

// A time kept on the monotonic clock, stated on the wall clock as now sees it.
inline std::int64_t wall_of(const Instant &now, std::int64_t mono_ms) {
    return now.wall_ms - (now.mono_ms - mono_ms);
}

// Both clocks read now, the monotonic one first (net/clock.h), stamped.
Instant read(Stamps &stamps);

} // namespace common
