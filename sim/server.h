// The simulator's socket side: the listener, one client at a time, and the
// poll loop that reads commands while it writes replies and reports.
#pragma once

#include "options.h"

namespace sim {

inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_CANNOT_LISTEN = 1;
inline constexpr int EXIT_BAD_USAGE = 2;

// Listens and serves clients until SIGINT or SIGTERM. Returns the exit status.
int run_server(const Options &options);

} // namespace sim
