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

bool room_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLOUT) != 0;
}

void write_line(const std::string &line) {
    std::size_t done = 0;
    while (done < line.size()) {
        if (stop_requested() && !room_within(STDERR_FILENO, STOP_LOG_WAIT_MS)) {
            return;
        }
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A log left non-blocking by the caller: wait for room, as a
            // blocking one would (a stop signal ends the wait).
            room_within(STDERR_FILENO, -1);
        } else if (n < 0 && errno != EINTR) {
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
