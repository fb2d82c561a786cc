// The simulator's log: one line per event on standard error, each starting
// with the program's name.
#pragma once

namespace sim {

[[gnu::format(printf, 1, 2)]] void log_line(const char *format, ...);

} // namespace sim
