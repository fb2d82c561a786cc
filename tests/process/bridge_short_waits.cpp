#include "bridge_short_waits.h"

#include "bridge_waits.h"

// In place of the program's own (bridge/bridge_waits.cpp), which
// tag-monitor-mqtt-short-waits does not link.
const std::int64_t bridge::REFUSED_EXIT_MS = test::SHORT_REFUSED_EXIT_MS;
