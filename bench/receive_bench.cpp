// What one tag report costs on the way in: the CRC (table-driven, against a
// bit-by-bit reference), composing a frame from text, the byte-by-byte
// receive over a real socket, and the PRESENT line.
#include "frame.h"
#include "monitor.h"
#include "quorvin.h"
#include "tcp.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr std::array<std::uint8_t, 35> REPORT = {
    0x00, 0x1F, 0x97, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x30, 0x39, 0x00, 0xA1, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0x09, 0xAC};
constexpr int REPORT_BYTES = static_cast<int>(REPORT.size());

// The CRC as the polynomial defines it, one bit at a time: what the table
// saves.
std::uint16_t crc_bit_by_bit(const std::uint8_t *data, std::size_t count) {
    unsigned reg = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reg ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ QUORVIN_CRC_POLYNOMIAL : reg << 1;
        }
    }
    return static_cast<std::uint16_t>(reg);
}

// Bytes to run a CRC over: a report's LEN and payload, or a longer run.
std::vector<std::uint8_t> crc_input(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = REPORT[1 + i % (REPORT.size() - 1)];
    }
    return bytes;
}

template <std::uint16_t (*Crc)(const std::uint8_t *, std::size_t)>
void crc(benchmark::State &state) {
    std::vector<std::uint8_t> bytes = crc_input(static_cast<std::size_t>(state.range(0)));
    if (Crc(bytes.data(), bytes.size()) != _quorvin_crc(bytes.data(), bytes.size())) {
        state.SkipWithError("the two CRCs disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(Crc(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

constexpr std::uint16_t crc_table(const std::uint8_t *data, std::size_t count) {
    return _quorvin_crc(data, count);
}

// 33: a tag report's LEN, payload; 257: the longest frame's.
BENCHMARK(crc<crc_table>)->Name("crc/table")->Arg(33)->Arg(257)->Arg(4096);
BENCHMARK(crc<crc_bit_by_bit>)->Name("crc/bit_by_bit")->Arg(33)->Arg(257)->Arg(4096);

void compose_from_text(benchmark::State &state) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvin_compose("97880501060008", frame.data(), 256));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(compose_from_text);

// A socket pair whose one end is refilled with batches of reports while the
// timing is paused, and whose other end the receive under test reads.
class ReportFeed {
  public:
    static constexpr int BATCH = 64;

    ReportFeed() {
        ok_ = socketpair(AF_UNIX, SOCK_STREAM, 0, fds_.data()) == 0;
        for (int i = 0; i < BATCH; ++i) {
            std::copy(REPORT.begin(), REPORT.end(), batch_.begin() + i * REPORT_BYTES);
        }
    }
    ReportFeed(const ReportFeed &) = delete;
    ReportFeed &operator=(const ReportFeed &) = delete;
    ~ReportFeed() {
        if (ok_) {
            close(fds_[0]);
            close(fds_[1]);
        }
    }

    int fd() const { return fds_[0]; }

    // Makes sure a report is waiting; false (and the state skipped) when the
    // socket pair can't be had or written.
    bool ready(benchmark::State &state) {
        if (!ok_) {
            state.SkipWithError("socketpair");
            return false;
        }
        if (left_ > 0) {
            --left_;
            return true;
        }
        state.PauseTiming();
        const bool written =
            write(fds_[1], batch_.data(), batch_.size()) == static_cast<ssize_t>(batch_.size());
        state.ResumeTiming();
        if (!written) {
            state.SkipWithError("write");
            return false;
        }
        left_ = BATCH - 1;
        return true;
    }

  private:
    std::array<int, 2> fds_{-1, -1};
    bool ok_ = false;
    std::array<std::uint8_t, REPORT.size() * BATCH> batch_{};
    int left_ = 0;
};

// The monitor's receive: a whole report, one byte per recv_to.
void receive_a_report(benchmark::State &state) {
    ReportFeed feed;
    quorvin_reader reader{};
    reader.fd = feed.fd();
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    for (auto _ : state) {
        if (!feed.ready(state)) {
            break;
        }
        frame.fill(0);
        if (quorvin_recv(&reader, frame.data(), 256) != REPORT_BYTES) {
            state.SkipWithError("quorvin_recv did not give the report");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(receive_a_report);

// A report's 35 bytes through the timed read alone, one byte per call: with
// recv (a receive that does not wait comes first) and with read (a wait, then
// the read), both with the monitor's 2000 ms wait.
template <bool UseRecv> void timed_read_35_bytes(benchmark::State &state) {
    ReportFeed feed;
    for (auto _ : state) {
        if (!feed.ready(state)) {
            break;
        }
        for (int i = 0; i < REPORT_BYTES; ++i) {
            std::uint8_t byte = 0;
            if (readrecv_to(feed.fd(), &byte, 1, QUORVIN_BYTE_WAIT_MS, UseRecv) != 1) {
                state.SkipWithError("short read");
                return;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(timed_read_35_bytes<true>)->Name("timed_read_35_bytes/recv_to");
BENCHMARK(timed_read_35_bytes<false>)->Name("timed_read_35_bytes/read_to");

// The PRESENT line into /dev/null: line-buffered as the monitor's standard
// output is (one write per line), and fully buffered (the formatting alone).
void print_a_present_line(benchmark::State &state) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> frame{};
    std::copy(REPORT.begin(), REPORT.end(), frame.begin());
    // The benchmark's own report still needs the real stdout.
    FILE *const report_stream = stdout;
    stdout = std::fopen("/dev/null", "w");
    if (stdout == nullptr) {
        stdout = report_stream;
        state.SkipWithError("fopen /dev/null");
        return;
    }
    std::setvbuf(stdout, nullptr, state.range(0) != 0 ? _IOLBF : _IOFBF, BUFSIZ);
    for (auto _ : state) {
        monitor_print_frame(frame, REPORT_BYTES);
    }
    std::fclose(stdout);
    stdout = report_stream;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(print_a_present_line)->ArgName("line_buffered")->Arg(1)->Arg(0);

} // namespace
