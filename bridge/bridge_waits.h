// How long the bridge waits before it gives up, in the program being linked:
// tag-monitor-mqtt links bridge_waits.cpp; the process tests link the same
// objects with a short wait of their own instead
// (tests/process/bridge_short_waits.cpp), as the monitor's tests do with its
// waits (reader/waits.h).
#pragma once

#include <cstdint>

namespace bridge {

// Every publish refused, none accepted, for this long, in ms: restarting
// will not help, the account may not publish here (exit status 7).
extern const std::int64_t REFUSED_EXIT_MS;

} // namespace bridge
