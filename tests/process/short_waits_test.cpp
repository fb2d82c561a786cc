// The monitor built with short waits: a byte wait of 100 ms and a reconnect
// pause second of 50 ms, so that the pause's cap and many pauses inside
// frames take seconds, not minutes. Each test runs in a network namespace of
// its own (private_loopback.sh).
#include "crc_model.h"
#include "monitor.h"
#include "quorvin.h"
#include "reconnect_script.h"
#include "short_waits.h"
#include "support.h"
#include "waits.h"

#include "clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test::Answer;

// The waits linked in are this program's own, not the programs' (reader/waits.cpp).
TEST(ShortWaits, TheShortWaitsAreLinkedIn) {
    EXPECT_EQ(quorvin_byte_wait_ms, test::SHORT_BYTE_WAIT_MS);
    EXPECT_EQ(monitor_second_ms, test::SHORT_SECOND_MS);
}

TEST(ShortWaits, TheReconnectPauseStopsDoublingAt30Seconds) {
    test::play_reconnect_script(
        {
            {"refused", 1, Answer::refuse},
            {"refused", 2, Answer::refuse},
            {"refused", 4, Answer::refuse},
            {"refused", 8, Answer::refuse},
            {"refused", 16, Answer::refuse},
            {"the cap", 30, Answer::refuse},
            {"the cap again", 30, Answer::close},
            {"no frame: still the cap", 30, Answer::frame_then_close},
            {"a frame came: back to 1", 1, Answer::refuse},
        },
        250);
}

// ---- The receive against a model of its rules ----
//
// The model is written from the rules of the README and docs/design.md, not
// from the code: a candidate begins at a 00 byte, the next byte is LEN (a 00
// there is the next candidate's start byte), LEN + 2 more bytes end it; it is
// a frame when its CRC checks, and otherwise its start byte is dropped and the
// bytes after it are examined again. A pause longer than the byte wait inside a candidate
// ends it the same way, and so does the end of the stream. A frame longer
// than 255 bytes prints nothing and is skipped whole.

namespace {

struct Stream {
    test::Bytes bytes;
    std::vector<std::size_t> pauses; // a pause before the byte at each index, ascending
};

test::Bytes model_frame(const test::Bytes &payload) {
    test::Bytes frame = {0x00, static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = test::crc_bitwise(frame.data() + 1, frame.size() - 1);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

std::string hex_text(const std::uint8_t *bytes, std::size_t count) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// The line the README gives for a frame.
std::string model_line(const test::Bytes &frame) {
    if (frame[2] != 0x97) {
        return "RECV [" + std::to_string(frame.size()) + "] => " + test::dump(frame);
    }
    std::array<std::uint8_t, 256> at{}; // the fields past a short frame's end read 0
    std::copy(frame.begin(), frame.end(), at.begin());
    const unsigned raw = at[18] * 256u + at[19];
    const int rssi = static_cast<int>((raw / 1000.0 - 10.0) * 5.0);
    return "PRESENT => TID:" + hex_text(&at[21], 12) + " EPC:" + hex_text(&at[6], 12) +
           " RSSI:" + std::to_string(rssi);
}

std::vector<std::string> model_lines(const Stream &s) {
    std::vector<std::string> lines;
    const std::size_t n = s.bytes.size();
    auto paused_inside = [&](std::size_t first, std::size_t end) {
        return std::any_of(s.pauses.begin(), s.pauses.end(),
                           [&](std::size_t p) { return p > first && p < end; });
    };
    std::size_t i = 0;
    while (i < n) {
        if (s.bytes[i] != 0x00 || i + 1 >= n || s.bytes[i + 1] == 0x00) {
            ++i;
            continue;
        }
        const std::size_t end = i + s.bytes[i + 1] + 4;
        if (end > n || paused_inside(i, end) ||
            test::crc_bitwise(s.bytes.data() + i + 1, end - i - 1) != 0) {
            ++i;
            continue;
        }
        if (end - i <= 255) {
            lines.push_back(model_line(test::Bytes(s.bytes.begin() + static_cast<long>(i),
                                                   s.bytes.begin() + static_cast<long>(end))));
        }
        i = end;
    }
    lines.emplace_back("CONNECTION LOST");
    return lines;
}

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    Stream stream() {
        Stream s;
        // A clean frame first: the monitor's reconnect pause stays short.
        add(s, model_frame({0x61, 0x00}));
        const int pieces = pick(1, 12);
        for (int i = 0; i < pieces; ++i) {
            piece(s);
        }
        if (chance(25)) {
            // The stream ends inside a frame or a false candidate.
            const test::Bytes last = real_frame();
            add(s, test::Bytes(last.begin(), last.begin() + pick(1, static_cast<int>(last.size()) - 1)));
        }
        for (int pauses = pick(0, 2); pauses > 0; --pauses) {
            s.pauses.push_back(static_cast<std::size_t>(pick(1, static_cast<int>(s.bytes.size()) - 1)));
        }
        std::sort(s.pauses.begin(), s.pauses.end());
        s.pauses.erase(std::unique(s.pauses.begin(), s.pauses.end()), s.pauses.end());
        return s;
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(chance(25) ? 0 : pick(0, 255)); }

    static void add(Stream &s, const test::Bytes &bytes) {
        s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
    }

    test::Bytes payload(int len) {
        test::Bytes p;
        for (int i = 0; i < len; ++i) {
            p.push_back(byte());
        }
        return p;
    }

    test::Bytes real_frame() {
        test::Bytes p;
        switch (pick(0, 3)) {
        case 0: // a tag report as the reader sends it
            p = payload(31);
            break;
        case 1: // a short tag report: its CRC and the zeros past it are read as fields
            p = payload(pick(1, 30));
            break;
        case 2: // the longest that prints, or near it
            p = payload(pick(240, 251));
            break;
        default:
            p = payload(pick(1, 40));
            break;
        }
        p[0] = pick(0, 1) == 0 ? 0x97 : static_cast<std::uint8_t>(pick(1, 255));
        return model_frame(p);
    }

    void piece(Stream &s) {
        switch (pick(0, 6)) {
        case 0: // noise, 00 bytes among it
            add(s, payload(pick(1, 8)));
            break;
        case 1: { // a false candidate that covers the real frames after it
            add(s, {0x00, static_cast<std::uint8_t>(pick(20, 255))});
            const std::size_t covered = s.bytes.size();
            add(s, real_frame());
            if (chance(50)) {
                // A pause while it covers them, inside the real frame.
                s.pauses.push_back(covered + static_cast<std::size_t>(pick(2, 4)));
            }
            break;
        }
        case 2: { // a frame too long to print, CRC correct, 00 bytes in it
            test::Bytes p = payload(pick(252, 255));
            p[0] = 0x98;
            add(s, model_frame(p));
            break;
        }
        case 3: { // a wrong CRC
            test::Bytes frame = real_frame();
            frame.back() ^= static_cast<std::uint8_t>(pick(1, 255));
            add(s, frame);
            break;
        }
        case 4:
            add(s, {0x00, 0x00});
            break;
        default:
            add(s, real_frame());
            break;
        }
    }

    std::mt19937_64 random_;
};

// Bytes the monitor's socket holds unread: its receive queue, from
// /proc/net/tcp (this namespace's sockets), found by its two ports.
long unread_by_monitor(int monitor_port, int reader_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned long tx = 0;
        unsigned long rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %*2x %8lx:%8lx", &local_port,
                        &remote_port, &tx, &rx) == 4 &&
            static_cast<int>(local_port) == monitor_port &&
            static_cast<int>(remote_port) == reader_port) {
            return static_cast<long>(rx);
        }
    }
    return -1;
}

int peer_port(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
    return ntohs(peer.sin_port);
}

// Waits until the monitor has read every byte sent: a pause starts then.
bool drained(int monitor_port, int reader_port) {
    const long long deadline = monotonic_ms() + 10000;
    while (monotonic_ms() < deadline) {
        if (unread_by_monitor(monitor_port, reader_port) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Well over the byte wait of this build, with room for a slow machine.
constexpr int PAUSE_MS = 3 * test::SHORT_BYTE_WAIT_MS;

std::uint64_t receive_seed() {
    const char *text = std::getenv("TAG_MONITOR_RECEIVE_SEED");
    return text != nullptr ? std::stoull(text) : 1;
}

} // namespace

TEST(ShortWaits, TheReceiveAgreesWithAModelOfItsRules) {
    const std::uint64_t seed = receive_seed();
    std::printf("receive model seed %llu (TAG_MONITOR_RECEIVE_SEED replays it)\n",
                static_cast<unsigned long long>(seed));
    Generator generate(seed);
    auto listener = test::Listener::open();
    harness::Child monitor = harness::Child::run([port = listener.port, fd = listener.fd.get()] {
        close(fd);
        return tag_monitor("127.0.0.1", port);
    });
    constexpr int STREAMS = 60;
    int frames = 0;
    int pauses = 0;
    for (int n = 0; n < STREAMS; ++n) {
        const Stream s = generate.stream();
        SCOPED_TRACE("stream " + std::to_string(n) + ": " + test::dump(s.bytes));
        harness::Fd reader = listener.accept(10000);
        ASSERT_TRUE(reader);
        ASSERT_EQ(test::read_exactly(reader.get(), 64, 5000).size(), 64u);
        ASSERT_EQ(monitor.out().take(8, 5000), test::STARTUP_SEND_LINES);
        const int monitor_port = peer_port(reader.get());
        std::size_t from = 0;
        for (std::size_t pause : s.pauses) {
            ASSERT_TRUE(test::write_all(
                reader.get(), test::Bytes(s.bytes.begin() + static_cast<long>(from),
                                          s.bytes.begin() + static_cast<long>(pause))));
            ASSERT_TRUE(drained(monitor_port, listener.port));
            std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
            from = pause;
            ++pauses;
        }
        ASSERT_TRUE(test::write_all(
            reader.get(), test::Bytes(s.bytes.begin() + static_cast<long>(from), s.bytes.end())));
        ASSERT_TRUE(drained(monitor_port, listener.port));
        reader.reset();
        const auto expected = model_lines(s);
        frames += static_cast<int>(expected.size()) - 1;
        ASSERT_EQ(monitor.out().take(expected.size(), 5000), expected) << "pauses before bytes "
                                                                        << ::testing::PrintToString(s.pauses);
    }
    std::printf("%d streams, %d frame lines, %d pauses\n", STREAMS, frames, pauses);
}
