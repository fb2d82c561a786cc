#include "monitor.h"

#include "lines.h"
#include "quorvin.h"
#include "waits.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

void pause_seconds(int seconds) {
    const long long ms = static_cast<long long>(seconds) * monitor_second_ms;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// Prints a line for every frame until the connection is lost. A frame resets
// the reconnect pause: this connection was a healthy one.
void print_frames_until_lost(quorvin_reader &reader, int &reconnect_pause_s) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (;;) {
        frame.fill(0);
        const int n = quorvin_recv(&reader, frame.data(), static_cast<int>(frame.size()));
        if (n > 0) {
            reconnect_pause_s = MONITOR_FIRST_RECONNECT_PAUSE_S;
            monitor_print_frame(frame, n);
        } else if (n == QUORVIN_RECV_NOTHING && quorvin_lost(&reader) == QUORVIN_LOST) {
            return;
        }
    }
}

bool open_failed(int opened) {
    return opened == QUORVIN_OPEN_FAILED || opened == QUORVIN_OPEN_NO_SOCKET;
}

// Tries to connect again, to the reader the record was opened for, until it
// succeeds, pausing before every attempt and doubling the pause each time up
// to its limit. Failed attempts print nothing.
void reconnect(quorvin_reader &reader, int &reconnect_pause_s) {
    do {
        pause_seconds(reconnect_pause_s);
        reconnect_pause_s = std::min(2 * reconnect_pause_s, MONITOR_LAST_RECONNECT_PAUSE_S);
    } while (open_failed(quorvin_open(&reader, reader.host, reader.port)));
}

} // namespace

void monitor_print_recv(frame_buffer frame, int n) {
    std::printf("%s%i%s", QUORVIN_LINE_RECV, n, QUORVIN_LINE_BYTES);
    quorvin_dump(frame.data(), n);
}

void monitor_print_frame(frame_buffer frame, int n) {
    if (frame[QUORVIN_CODE_INDEX] == QUORVIN_TAG_REPORT_CODE) {
        tag_report_print(frame);
    } else {
        monitor_print_recv(frame, n);
    }
}

void monitor_print_connect_failed() {
    std::puts(QUORVIN_LINE_CONNECT_FAILED);
}

void monitor_print_connection_lost() {
    std::puts(QUORVIN_LINE_CONNECTION_LOST);
}

int tag_monitor(const char *host, int port) {
    monitor_guard_standard_descriptors();
    monitor_output_open();

    quorvin_reader reader{};
    if (open_failed(quorvin_open(&reader, host, port))) {
        monitor_print_connect_failed();
        return MONITOR_CONNECT_FAILED;
    }
    int reconnect_pause_s = MONITOR_FIRST_RECONNECT_PAUSE_S;
    for (;;) {
        quorvin_init(&reader);
        print_frames_until_lost(reader, reconnect_pause_s);
        monitor_print_connection_lost();
        quorvin_close(&reader);
        reconnect(reader, reconnect_pause_s);
    }
}
