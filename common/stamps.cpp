#include "stamps.h"

#include "clock.h"

#include <time.h>

#include <algorithm>

namespace common {

Instant Stamps::at(std::int64_t wall_ms, std::int64_t mono_ms) {
    if (!clock_offset_ms_) {
        clock_offset_ms_ = wall_ms - mono_ms;
        stamp_offset_ms_ = *clock_offset_ms_;
    }
    const std::int64_t step = wall_ms - (mono_ms + *clock_offset_ms_);
    if (step > MAX_DRIFT_MS || step < -MAX_DRIFT_MS) {
        clock_offset_ms_ = wall_ms - mono_ms;
        last_step_ms_ = step;
        ++steps_;
    }
    // A step forward is followed; a step back is not, so that a run's stamps
    // never go back (a retained status older than the one before it, a
    // message stamped before the one it follows).
    stamp_offset_ms_ = std::max(stamp_offset_ms_, *clock_offset_ms_);
    return {mono_ms + stamp_offset_ms_, mono_ms};
}

Instant read(Stamps &stamps) {
    const std::int64_t mono_ms = monotonic_ms();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return stamps.at(static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1'000'000,
                     mono_ms);
}

} // namespace common
