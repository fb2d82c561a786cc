// The simulator's stop signals. SIGINT and SIGTERM are never blocked: their
// handler sets a flag and writes a byte to a pipe that every wait also polls,
// so a stop lands whatever the loop is doing, and a write to a log that
// nobody reads is interrupted instead of holding the process.
#pragma once

namespace sim {

// Installs the handlers (without SA_RESTART, so that a blocked call returns
// EINTR), ignores SIGPIPE, unblocks the stop signals a parent may have left
// blocked and opens the wake pipe. Returns nullptr, or the name of the call
// that failed with errno set.
const char *catch_stop_signals();

bool stop_requested();

// The read end of the wake pipe: readable once a stop signal came.
int stop_wake_fd();

} // namespace sim
