#include "reference_receivers.h"

#include "frame.h"
#include "monitor.h"
#include "quorvin.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

using frame_array = std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

constexpr int FRAME_DONE_NOT_YET = 0;
constexpr int FRAME_TOO_LONG = -1;

// The monitor's framing rules on a plain buffer (the simulated stream is
// clean, so nothing more is needed): bytes before a 00 start byte are
// dropped, a 00 in place of LEN is a new start byte, LEN + 2 more bytes end
// the frame.
struct splitter {
    int stored = 0;
    int length = 0;
};

// Stores byte; returns the frame's length once it is whole, FRAME_DONE_NOT_YET
// before, FRAME_TOO_LONG when it outgrows the buffer (the splitter starts
// afresh either way).
int split_byte(splitter &s, frame_array &frame, std::uint8_t byte) {
    if (s.stored == 0) {
        if (byte == 0x00) {
            frame[s.stored++] = byte;
        }
        return FRAME_DONE_NOT_YET;
    }
    if (s.stored == 1) {
        if (byte != 0x00) {
            frame[s.stored++] = byte;
            s.length = byte;
        }
        return FRAME_DONE_NOT_YET;
    }
    if (s.stored + 1 >= static_cast<int>(frame.size())) {
        s = {};
        return FRAME_TOO_LONG;
    }
    frame[s.stored++] = byte;
    if (s.stored == s.length + QUORVIN_FRAME_OVERHEAD) {
        const int n = s.stored;
        s = {};
        return n;
    }
    return FRAME_DONE_NOT_YET;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, QUORVIN_BYTE_WAIT_MS) > 0 && (p.revents & POLLNVAL) == 0;
}

// One byte as the literal receive takes it: a wait, then a recv.
bool literal_byte(int fd, std::uint8_t &byte) {
    return wait_readable(fd) && recv(fd, &byte, 1, 0) == 1;
}

// One byte as cheaply as one byte can come: a recv that does not wait, and
// the wait only when nothing was there.
bool floor_byte(int fd, std::uint8_t &byte) {
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) {
        return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
    }
    return wait_readable(fd) && recv(fd, &byte, 1, 0) == 1;
}

// Frames one byte per call, a fresh zeroed frame buffer for each, as the
// monitor's loop does. Returns when no byte came or the stream ended.
template <bool (*NextByte)(int, std::uint8_t &)> void receive_byte_by_byte(int fd) {
    frame_array frame{};
    splitter s;
    for (;;) {
        std::uint8_t byte = 0;
        if (!NextByte(fd, byte)) {
            return;
        }
        const int n = split_byte(s, frame, byte);
        if (n > 0) {
            monitor_print_frame(frame, n);
        }
        if (n != FRAME_DONE_NOT_YET) {
            frame.fill(0);
        }
    }
}

void receive_in_large_reads(int fd) {
    static std::array<std::uint8_t, 64 * 1024> chunk;
    frame_array frame{};
    splitter s;
    for (;;) {
        if (!wait_readable(fd)) {
            return;
        }
        const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const int n = split_byte(s, frame, chunk[static_cast<std::size_t>(i)]);
            if (n > 0) {
                monitor_print_frame(frame, n);
            }
            if (n != FRAME_DONE_NOT_YET) {
                frame.fill(0);
            }
        }
    }
}

} // namespace

std::optional<reference_receiver> reference_from_name(std::string_view name) {
    for (const auto kind :
         {reference_receiver::literal, reference_receiver::floor, reference_receiver::ceiling}) {
        if (name == reference_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

const char *reference_name(reference_receiver kind) {
    switch (kind) {
    case reference_receiver::literal:
        return "literal";
    case reference_receiver::floor:
        return "floor";
    case reference_receiver::ceiling:
        return "ceiling";
    }
    return "?";
}

int run_reference(reference_receiver kind, const char *host, int port) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quorvin_reader reader{};
    if (quorvin_open(&reader, host, port) <= 0) {
        std::puts("CONNECT FAILED");
        return 1;
    }
    quorvin_init(&reader);
    switch (kind) {
    case reference_receiver::literal:
        receive_byte_by_byte<literal_byte>(reader.fd);
        break;
    case reference_receiver::floor:
        receive_byte_by_byte<floor_byte>(reader.fd);
        break;
    case reference_receiver::ceiling:
        receive_in_large_reads(reader.fd);
        break;
    }
    quorvin_close(&reader);
    return 0;
}
