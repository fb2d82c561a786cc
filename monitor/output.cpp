#include "monitor.h"

#include "fd_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest line is a RECV line of 255 bytes: about 780 characters.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 1024;
char output_buffer[OUTPUT_BUFFER_SIZE];

// Bytes of the line under way that have reached standard output: what a
// failed write leaves behind as a partial line.
std::size_t line_bytes_written = 0;

// stderr is unbuffered: nothing of stdout's is involved. With no standard
// error (it was closed and is /dev/null now) the message goes nowhere.
void say(const char *what, int error) {
    std::fprintf(stderr, "tag-monitor: %s: %s\n", what, std::strerror(error));
}

[[noreturn]] void output_failed(int error) {
    monitor_cut_partial_line(STDOUT_FILENO, line_bytes_written);
    if (error != EPIPE) {
        say("write to standard output", error);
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

void count_written(const char *data, std::size_t n) {
    const void *newline = memrchr(data, '\n', n);
    line_bytes_written = newline == nullptr
                             ? line_bytes_written + n
                             : static_cast<std::size_t>(data + n - static_cast<const char *>(newline) - 1);
}

// Writes all of data or ends the process: a line is never dropped.
ssize_t write_all(void *, const char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n > 0) {
            count_written(data + done, static_cast<std::size_t>(n));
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

int monitor_cut_partial_line(int fd, std::size_t partial) {
    struct stat file {};
    if (partial == 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        return MONITOR_CUT_NOTHING;
    }
    // Our bytes end where our descriptor stands. Only when nothing follows
    // them (no other writer appended since) are they the file's end.
    const off_t ours_end = lseek(fd, 0, SEEK_CUR);
    if (ours_end < 0 || file.st_size != ours_end ||
        static_cast<std::size_t>(ours_end) < partial) {
        return MONITOR_CUT_NOTHING;
    }
    const off_t line_start = ours_end - static_cast<off_t>(partial);
    if (ftruncate(fd, line_start) != 0) {
        return MONITOR_CUT_NOTHING;
    }
    lseek(fd, line_start, SEEK_SET);
    return MONITOR_CUT_DONE;
}

void monitor_guard_standard_descriptors() {
    if (fd_guard_standard() != FD_GUARD_DONE) {
        say("open /dev/null for a closed standard descriptor", errno);
        _exit(MONITOR_NO_STANDARD_DESCRIPTORS);
    }
}

void monitor_output_open() {
    FILE *const stream = fopencookie(nullptr, "w", {nullptr, write_all, nullptr, nullptr});
    if (stream == nullptr) {
        // stdout's own stream would lose its lines silently on a failed write.
        say("set up standard output", errno);
        _exit(MONITOR_NO_OUTPUT_STREAM);
    }
    // The process ends only by a signal: a line left in a block buffer would
    // be lost, and a reader of the pipe would get reports in lumps.
    std::setvbuf(stream, output_buffer, _IOLBF, sizeof output_buffer);
    stdout = stream;
}
