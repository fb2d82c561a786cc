// Any byte stream the network can send, through the receiver and the lines
// the monitor prints. Checks that every frame stays within the buffer and is
// followed by zeros only.
#include "monitor.h"
#include "quorvin.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static FILE *null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    // A socket pair holds far more than this; larger inputs add nothing.
    if (size > 4096) {
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    check(write(fds[1], data, size) == static_cast<ssize_t>(size));
    close(fds[1]); // the end of the stream ends every receive at once

    quorvin_reader reader{};
    reader.fd = fds[0];
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (;;) {
        frame.fill(0);
        const int n = quorvin_recv(&reader, frame.data(), static_cast<int>(frame.size()));
        if (n == QUORVIN_RECV_NOTHING) {
            break;
        }
        if (n > 0) {
            check(n >= 5 && n <= 255 && n == frame[1] + 4 && frame[0] == 0);
            for (std::size_t i = static_cast<std::size_t>(n); i < frame.size(); ++i) {
                check(frame[i] == 0);
            }
            monitor_print_frame(frame, n);
        } else {
            check(n == QUORVIN_RECV_TOO_LONG && frame[255] == 0);
        }
    }
    quorvin_close(&reader);
    return 0;
}
