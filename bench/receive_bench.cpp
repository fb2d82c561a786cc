// What one tag report costs on the way in: the CRC, the byte-by-byte receive
// over a real socket, and the PRESENT line.
#include "frame.h"
#include "monitor.h"
#include "quorvin.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::array<std::uint8_t, 35> REPORT = {
    0x00, 0x1F, 0x97, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x30, 0x39, 0x00, 0xA1, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0x09, 0xAC};

void crc_of_a_report(benchmark::State &state) {
    std::array<std::uint8_t, REPORT.size()> report = REPORT;
    for (auto _ : state) {
        benchmark::DoNotOptimize(report.data());
        benchmark::DoNotOptimize(_quorvin_crc(report.data() + 1, report.size() - 3));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(REPORT.size() - 3));
}
BENCHMARK(crc_of_a_report);

void compose_from_text(benchmark::State &state) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvin_compose("97880501060008", frame.data(), 256));
    }
}
BENCHMARK(compose_from_text);

// Reports written in batches into a socket pair, then received one by one.
void receive_a_report(benchmark::State &state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    quorvin_reader reader{};
    reader.fd = fds[0];
    constexpr int batch = 64;
    std::array<std::uint8_t, REPORT.size() * batch> reports{};
    for (int i = 0; i < batch; ++i) {
        std::copy(REPORT.begin(), REPORT.end(), reports.begin() + i * REPORT.size());
    }
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            if (write(fds[1], reports.data(), reports.size()) !=
                static_cast<ssize_t>(reports.size())) {
                state.SkipWithError("write");
            }
            left = batch;
            state.ResumeTiming();
        }
        frame.fill(0);
        benchmark::DoNotOptimize(quorvin_recv(&reader, frame.data(), 256));
        --left;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(receive_a_report);

void print_a_present_line(benchmark::State &state) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    std::copy(REPORT.begin(), REPORT.end(), frame.begin());
    // The lines go to /dev/null; the benchmark's own report still needs stdout.
    FILE *const report_stream = stdout;
    stdout = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        monitor_print_frame(frame, static_cast<int>(REPORT.size()));
    }
    std::fclose(stdout);
    stdout = report_stream;
}
BENCHMARK(print_a_present_line);

} // namespace
