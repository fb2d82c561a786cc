// The simulator's socket side: the listener, one client at a time, and the
// poll loop that reads commands while it writes replies and reports.
#pragma once

#include "options.h"

namespace sim {

inline constexpr int EXIT_STOPPED = 0;
// It cannot listen, or a call that sets up its signals failed.
inline constexpr int EXIT_CANNOT_START = 1;
inline constexpr int EXIT_BAD_USAGE = 2;
// Serving failed: ppoll failed, or accept4 kept failing for ACCEPT_GIVE_UP_MS.
inline constexpr int EXIT_SERVE_FAILED = 3;

// accept4 failing for want of descriptors or memory is tried again after a
// pause that doubles from the first to the last, until it has failed for
// ACCEPT_GIVE_UP_MS on end.
inline constexpr int ACCEPT_FIRST_PAUSE_MS = 100;
inline constexpr int ACCEPT_LAST_PAUSE_MS = 1000;
inline constexpr int ACCEPT_GIVE_UP_MS = 30000;

// Listens and serves clients until SIGINT or SIGTERM. Returns the exit status.
int run_server(const Options &options);

} // namespace sim
