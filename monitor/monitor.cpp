#include "monitor.h"

#include "quorvin.h"

#include <array>
#include <cstdio>

void monitor_print_recv(frame_buffer frame, int n) {
    std::printf("RECV [%i] => ", n);
    quorvin_dump(frame.data(), n);
}

void monitor_print_frame(frame_buffer frame, int n) {
    if (frame[2] == TAG_REPORT_CODE) {
        tag_report_print(frame);
    } else {
        monitor_print_recv(frame, n);
    }
}

int tag_monitor(const char *host, int port) {
    // The process ends only by a signal: a line left in a block buffer would
    // be lost, and a reader of the pipe would get reports in lumps.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    quorvin_reader reader{};
    if (quorvin_open(&reader, host, port) <= 0) {
        std::puts("CONNECT FAILED");
        return MONITOR_CONNECT_FAILED;
    }
    quorvin_init(&reader);

    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (;;) {
        frame.fill(0);
        const int n = quorvin_recv(&reader, frame.data(), static_cast<int>(frame.size()));
        if (n > 0) {
            monitor_print_frame(frame, n);
        }
    }
}
