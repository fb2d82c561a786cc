// The short wait that tag-monitor-mqtt-short-waits links in place of the
// bridge's own (bridge/bridge_waits.h): it gives up on refused publishes
// after 2 s instead of 60.
#pragma once

#include <cstdint>

namespace test {

inline constexpr std::int64_t SHORT_REFUSED_EXIT_MS = 2000;

} // namespace test
