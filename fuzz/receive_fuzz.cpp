// Any byte stream the network can send, through the receiver and the lines
// the monitor prints. Checks that every frame returned is a real one (start
// byte, LEN + 4 bytes, a CRC that checks), fits the buffer and is followed by
// zeros only.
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

void check_frame(const std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> &frame, int n) {
    check(n >= 5 && n < QUORVIN_FRAME_BUFFER_SIZE);
    check(frame[0] == QUORVIN_START_BYTE && n == frame[QUORVIN_LEN_INDEX] + QUORVIN_FRAME_OVERHEAD);
    check(_quorvin_crc(frame.data() + 1, static_cast<std::size_t>(n) - 1) == 0);
    for (std::size_t i = static_cast<std::size_t>(n); i < frame.size(); ++i) {
        check(frame[i] == 0);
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
    // Every receive takes a byte or drops one, so the bytes bound the loop.
    for (std::size_t guard = 0; guard <= 2 * size + 2; ++guard) {
        frame.fill(0);
        const int n = quorvin_recv(&reader, frame.data(), static_cast<int>(frame.size()));
        if (n == QUORVIN_RECV_NOTHING) {
            if (quorvin_lost(&reader) == 1) {
                break;
            }
        } else if (n > 0) {
            check_frame(frame, n);
            monitor_print_frame(frame, n);
        } else {
            check(n == QUORVIN_RECV_TOO_LONG && frame[QUORVIN_FRAME_BUFFER_SIZE - 1] == 0);
        }
        check(guard < 2 * size + 2);
    }
    quorvin_close(&reader);
    return 0;
}
