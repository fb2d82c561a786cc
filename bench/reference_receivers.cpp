#include "reference_receivers.h"

#include "frame.h"
#include "monitor.h"
#include "quorvin.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

using frame_array = std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

constexpr int LONGEST_FRAME = QUORVIN_FRAME_BUFFER_SIZE - 1;

// Splits with the monitor's own rules and prints each frame from a fresh,
// zeroed frame buffer, as the monitor's loop does.
void split_and_print(quorvin_splitter &s, frame_array &frame, std::uint8_t byte) {
    for (int n = quorvin_split_feed(&s, byte, LONGEST_FRAME); n != QUORVIN_SPLIT_NEED_MORE;
         n = quorvin_split_next(&s, LONGEST_FRAME)) {
        if (n > 0) {
            frame.fill(0);
            std::copy_n(quorvin_split_frame(&s), n, frame.begin());
            monitor_print_frame(frame, n);
        }
    }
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

// Frames one byte per call. Returns when no byte came or the stream ended.
template <bool (*NextByte)(int, std::uint8_t &)> void receive_byte_by_byte(int fd) {
    frame_array frame{};
    quorvin_splitter s{};
    for (;;) {
        std::uint8_t byte = 0;
        if (!NextByte(fd, byte)) {
            return;
        }
        split_and_print(s, frame, byte);
    }
}

void receive_in_large_reads(int fd) {
    static std::array<std::uint8_t, 64 * 1024> chunk;
    frame_array frame{};
    quorvin_splitter s{};
    for (;;) {
        if (!wait_readable(fd)) {
            return;
        }
        const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            split_and_print(s, frame, chunk[static_cast<std::size_t>(i)]);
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
    const int opened = quorvin_open(&reader, host, port);
    if (opened == QUORVIN_OPEN_FAILED || opened == QUORVIN_OPEN_NO_SOCKET) {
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
