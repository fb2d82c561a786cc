#include "monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The longest line is a RECV line of 255 bytes: about 780 characters.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 1024;
char output_buffer[OUTPUT_BUFFER_SIZE];

[[noreturn]] void output_failed(int error) {
    if (error != EPIPE) {
        // stderr is unbuffered: nothing of stdout's is involved.
        std::fprintf(stderr, "tag-monitor: write to standard output: %s\n", std::strerror(error));
    }
    // _exit: exit would flush stdout, which is what just failed.
    _exit(MONITOR_OUTPUT_FAILED);
}

// Waits until standard output takes bytes again (a full pipe whose
// descriptor is non-blocking).
void wait_writable() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    while (poll(&p, 1, -1) == -1) {
        if (errno != EINTR) {
            output_failed(errno);
        }
    }
}

// Writes all of data or ends the process: a line is never dropped.
ssize_t write_all(void *, const char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_writable();
        } else if (n == -1 && errno != EINTR) {
            output_failed(errno);
        } else if (n == 0) {
            output_failed(EIO);
        }
    }
    return static_cast<ssize_t>(size);
}

} // namespace

void monitor_guard_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        errno = 0;
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one, as those below are open.
            open("/dev/null", O_RDWR);
        }
    }
}

void monitor_output_open() {
    FILE *const stream = fopencookie(nullptr, "w", {nullptr, write_all, nullptr, nullptr});
    if (stream == nullptr) {
        // Without it stdout keeps its own buffering and errors; still line by line.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return;
    }
    // The process ends only by a signal: a line left in a block buffer would
    // be lost, and a reader of the pipe would get reports in lumps.
    std::setvbuf(stream, output_buffer, _IOLBF, sizeof output_buffer);
    stdout = stream;
}
