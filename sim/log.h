// The simulator's log: one line per event on standard error, each starting
// with the program's name.
#pragma once

namespace sim {

// A log line goes out in one write when it can. A log that nobody reads
// cannot hold a stop: a line waits for room in the log before it is written,
// a stop signal ends that wait, and once a stop is under way the log gets
// STOP_LOG_WAIT_MS for room, once: after that every line is dropped.
[[gnu::format(printf, 1, 2)]] void log_line(const char *format, ...);

inline constexpr int STOP_LOG_WAIT_MS = 100;

} // namespace sim
