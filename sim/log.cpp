#include "log.h"

#include "options.h"
#include "signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// Set once a stop is under way and the log had no room for STOP_LOG_WAIT_MS:
// every later line is dropped at once, so that a stop with many lines still
// to log is not held STOP_LOG_WAIT_MS for each of them.
bool log_given_up = false;

// Waits until fd takes bytes (or has failed, which the write then reports).
// Before a stop there is no limit, but a stop signal ends the wait: the wake
// pipe is polled too, so a stop that lands just before the wait is not
// missed. Once a stop is under way, waits at most STOP_LOG_WAIT_MS. Returns
// false when the line is to be dropped.
bool room_for_line(int fd) {
    while (!log_given_up) {
        const bool stopping = stop_requested();
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_wake_fd(), POLLIN, 0}};
        const int ready = poll(fds, stopping ? 1 : 2, stopping ? STOP_LOG_WAIT_MS : -1);
        if (ready > 0 && fds[0].revents != 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true;
        }
        if (stopping && ready == 0) {
            log_given_up = true;
        }
    }
    return false;
}

// A pipe with room takes a line of up to PIPE_BUF bytes without blocking, so
// after room_for_line a write of a log line does not sleep, and no stop can
// land while it does.
void write_line(const std::string &line) {
    std::size_t done = 0;
    while (done < line.size()) {
        if (!room_for_line(STDERR_FILENO)) {
            return;
        }
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

} // namespace

// printf's own rules, which the format attribute has the compiler check.
void log_line(const char *format, ...) { // NOLINT(cert-dcl50-cpp)
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line = std::string(PROGRAM) + ": ";
    if (length > 0) {
        const std::size_t prefix = line.size();
        line.resize(prefix + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(length) + 1, format, again);
        line.back() = '\n';
    } else {
        line += '\n';
    }
    va_end(again);
    write_line(line);
}

} // namespace sim
