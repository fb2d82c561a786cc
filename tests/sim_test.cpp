// The simulated reader, run as a child process and driven over loopback TCP
// from the monitor's side with raw bytes. Expected transcripts come from a
// model written here from the simulator's documented rules (splitmix64
// streams, report layout, fault bytes), not from the simulator's own code.
#include "frame.h"
#include "options.h"
#include "prng.h"
#include "scanner.h"
#include "session.h"
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Bytes;
using test::hex;
using Clock = std::chrono::steady_clock;

constexpr int STARTUP_MS = 5000;
constexpr int REPLY_MS = 5000;
constexpr int EXIT_MS = 5000;
// How long a test listens to be fairly sure that nothing more is coming.
constexpr int QUIET_MS = 300;

constexpr std::size_t REPLY_BYTES = 6;
constexpr std::size_t REPORT_BYTES = 35;
constexpr std::size_t OVERSIZE_BYTES = 259;
constexpr std::size_t MONITOR_BUFFER = 256;

struct Exchange {
    const char *command;
    const char *reply;
};

// The monitor's start-up commands and the replies they must get; the replies'
// CRCs were worked out independently of the project's codec.
const std::vector<Exchange> STARTUP = {
    {"00 01 61 07 46", "00 02 61 00 C6 2D"},
    {"00 04 65 10 01 05 C2 AC", "00 02 65 00 5E 2E"},
    {"00 04 63 19 01 04 3A 1D", "00 02 63 00 4A 2E"},
    {"00 04 63 14 01 01 BA E4", "00 02 63 00 4A 2E"},
    {"00 05 65 12 02 01 02 66 BF", "00 02 65 00 5E 2E"},
    {"00 05 63 65 02 03 21 C7 71", "00 02 63 00 4A 2E"},
    {"00 02 60 04 C0 35", "00 02 60 00 40 2E"},
};
const char *const START_REPORTS = "00 07 97 88 05 01 06 00 08 BB 33";

Bytes all_startup_commands() {
    Bytes bytes;
    for (const Exchange &exchange : STARTUP) {
        const Bytes command = hex(exchange.command);
        bytes.insert(bytes.end(), command.begin(), command.end());
    }
    const Bytes start = hex(START_REPORTS);
    bytes.insert(bytes.end(), start.begin(), start.end());
    return bytes;
}

void append(Bytes &to, const Bytes &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

Bytes slice(const Bytes &bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

bool frame_crc_ok(const Bytes &frame) {
    return frame.size() >= 4 && _quorvin_crc(frame.data() + 1, frame.size() - 1) == 0;
}

using test::compose;

// ---- The model of what the simulator sends ----

// The generator is the simulator's own; what the model checks is how the
// simulator turns its numbers into tags, signal values and garbage.
using sim::GARBAGE_STREAM;
using sim::SIGNAL_STREAM;
using sim::SplitMix64;

struct ModelTag {
    Bytes epc, tid;
    unsigned level;
};

Bytes model_id(SplitMix64 &generator) {
    const std::uint64_t high = generator.next();
    const std::uint64_t low = generator.next();
    Bytes id;
    for (int shift = 56; shift >= 0; shift -= 8) {
        id.push_back(static_cast<std::uint8_t>(high >> shift));
    }
    for (int shift = 56; shift >= 32; shift -= 8) {
        id.push_back(static_cast<std::uint8_t>(low >> shift));
    }
    return id;
}

struct ModelFaults {
    bool garbage = false;
    bool zero_length = false;
    bool oversize = false;
    bool bad_crc = false;
};

class Model {
  public:
    Model(std::uint64_t seed, int tags, ModelFaults faults = {})
        : faults_(faults), signal_(seed ^ SIGNAL_STREAM), garbage_(seed ^ GARBAGE_STREAM) {
        SplitMix64 generator(seed);
        for (int i = 0; i < tags; ++i) {
            ModelTag tag;
            tag.epc = model_id(generator);
            tag.tid = model_id(generator);
            tag.level = 3000 + static_cast<unsigned>(generator.next() % 8001);
            tags_.push_back(tag);
        }
    }

    Bytes reply(std::uint8_t code, std::uint8_t status) { return on_wire(compose({code, status})); }

    Bytes report() {
        const ModelTag &tag = tags_[reports_++ % tags_.size()];
        const unsigned raw = tag.level - 1000 + static_cast<unsigned>(signal_.next() % 2001);
        Bytes payload = {0x97, 0x01, 0x00, 0x00};
        append(payload, tag.epc);
        payload.push_back(static_cast<std::uint8_t>(raw >> 8));
        payload.push_back(static_cast<std::uint8_t>(raw));
        payload.push_back(0x00);
        append(payload, tag.tid);
        Bytes frame = compose(payload);
        if (faults_.bad_crc) {
            frame.back() ^= 0xFF;
        }
        Bytes bytes = faults_.oversize ? on_wire(oversize()) : Bytes{};
        append(bytes, on_wire(frame));
        return bytes;
    }

    Bytes reports(int n) {
        Bytes bytes;
        for (int i = 0; i < n; ++i) {
            append(bytes, report());
        }
        return bytes;
    }

    // The replies to the start-up commands, then n reports.
    Bytes session(int n) {
        Bytes bytes;
        for (const Exchange &exchange : STARTUP) {
            append(bytes, reply(hex(exchange.command)[2], 0x00));
        }
        append(bytes, reports(n));
        return bytes;
    }

    static Bytes oversize() {
        Bytes payload(255, 0xEE);
        payload[0] = 0x96;
        return compose(payload);
    }

  private:
    Bytes on_wire(const Bytes &frame) {
        Bytes bytes;
        if (faults_.garbage) {
            const std::uint64_t length = 1 + garbage_.next() % 8;
            for (std::uint64_t i = 0; i < length; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(1 + garbage_.next() % 255));
            }
        }
        if (faults_.zero_length) {
            append(bytes, {0x00, 0x00});
        }
        append(bytes, frame);
        return bytes;
    }

    ModelFaults faults_;
    SplitMix64 signal_, garbage_;
    std::vector<ModelTag> tags_;
    std::size_t reports_ = 0;
};

// The monitor's receiving rules: drop until 00, a 00 in place of LEN is a new
// start byte, and a frame that outgrows the 256-byte buffer is given up (the
// byte that overflows it is consumed).
std::vector<Bytes> monitor_frames(const Bytes &stream) {
    std::vector<Bytes> frames;
    Bytes frame;
    for (std::uint8_t byte : stream) {
        if (frame.empty()) {
            if (byte == 0x00) {
                frame.push_back(byte);
            }
        } else if (frame.size() == 1) {
            if (byte != 0x00) {
                frame.push_back(byte);
            }
        } else if (frame.size() + 1 >= MONITOR_BUFFER) {
            frame.clear();
        } else {
            frame.push_back(byte);
            if (frame.size() == frame[1] + 4u) {
                frames.push_back(frame);
                frame.clear();
            }
        }
    }
    return frames;
}

// ---- The simulator as a child process ----

test::Fd connect_to(int port) {
    test::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return test::Fd();
    }
    return fd;
}

// True when nothing (no byte, no end of stream) arrives within ms.
bool quiet_for(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// The result of the next read: 0 at an orderly end, -errno on failure, or the
// count of bytes; nullopt when nothing came within ms.
std::optional<long> next_read(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return std::nullopt;
    }
    char scratch[512];
    const ssize_t n = recv(fd, scratch, sizeof scratch, 0);
    return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

std::string program() {
    return test::bin_dir() + "/reader-sim";
}

class Sim {
  public:
    explicit Sim(const std::vector<std::string> &args)
        : child_(test::Child::exec(argv(args), true)) {
        const std::string prefix = "listening on 127.0.0.1:";
        const auto line = child_.out().next(STARTUP_MS);
        if (line && line->starts_with(prefix)) {
            port_ = std::stoi(line->substr(prefix.size()));
        }
    }

    int port() const { return port_; }
    test::Child &child() { return child_; }
    test::Fd connect() const { return connect_to(port_); }

    // Standard error's lines up to and including the first that contains
    // text; empty when none came within ms.
    std::vector<std::string> log_until(const std::string &text, int ms = REPLY_MS) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> lines;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto line = child_.err().next(static_cast<int>(std::max<long>(0, left.count())));
            if (!line) {
                return {};
            }
            lines.push_back(*line);
            if (line->find(text) != std::string::npos) {
                return lines;
            }
        }
    }

  private:
    static std::vector<std::string> argv(const std::vector<std::string> &args) {
        std::vector<std::string> all = {program(), "--bind", "127.0.0.1", "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    test::Child child_;
    int port_ = 0;
};

// A connected client that has sent the whole start-up sequence.
test::Fd start_session(const Sim &sim) {
    test::Fd fd = sim.connect();
    if (fd && !test::write_all(fd.get(), all_startup_commands())) {
        fd.reset();
    }
    return fd;
}

// ---- Framing of what the client sends (in-process) ----

struct Scanned {
    std::vector<std::string> frames;
    std::vector<std::uint64_t> dropped;
};

Scanned scan(const std::vector<Bytes> &chunks) {
    Scanned scanned;
    sim::FrameScanner scanner(
        [&](const Bytes &frame) { scanned.frames.push_back(test::dump(frame)); },
        [&](std::uint64_t count) { scanned.dropped.push_back(count); });
    for (const Bytes &chunk : chunks) {
        scanner.feed(chunk.data(), chunk.size());
    }
    return scanned;
}

TEST(SimScanner, SplitsFramesTheWayTheMonitorDoes) {
    struct Case {
        const char *name;
        std::vector<const char *> chunks;
        std::vector<std::string> frames;
        std::vector<std::uint64_t> dropped;
    };
    const std::vector<Case> cases = {
        {"one frame", {"00 01 61 07 46"}, {"00 01 61 07 46 "}, {}},
        {"bytes around it", {"41 42 00 01 61 07 46 43"}, {"00 01 61 07 46 "}, {2, 1}},
        {"zeros before LEN start over", {"00 00 00 01 61 07 46"}, {"00 01 61 07 46 "}, {2}},
        {"split over chunks",
         {"00", "01 61", "07", "46 00 02 60 04", "C0 35"},
         {"00 01 61 07 46 ", "00 02 60 04 C0 35 "},
         {}},
        {"a run per chunk", {"41 42", "43"}, {}, {2, 1}},
        {"a wrong CRC is no command", {"00 01 61 07 47"}, {}, {5}},
        {"a stray 00 hides no command", {"00 03 AA 00 01 61 07 46"}, {"00 01 61 07 46 "}, {3}},
        {"unfinished", {"00 05 63 65"}, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> chunks;
        for (const char *chunk : c.chunks) {
            chunks.push_back(hex(chunk));
        }
        const Scanned scanned = scan(chunks);
        EXPECT_EQ(scanned.frames, c.frames) << c.name;
        EXPECT_EQ(scanned.dropped, c.dropped) << c.name;
    }
}

TEST(SimScanner, TakesTheLongestFrame) {
    Bytes longest = test::compose(Bytes(255, 0x5A));
    Bytes noise(40, 0x41);
    append(noise, longest);
    const Scanned scanned = scan({noise});
    ASSERT_EQ(scanned.frames.size(), 1u);
    EXPECT_EQ(scanned.frames[0], test::dump(longest));
    EXPECT_EQ(scanned.dropped, std::vector<std::uint64_t>{40});

    sim::FrameScanner scanner([](const Bytes &) {}, [](std::uint64_t) {});
    const Bytes partial = hex("00 05 63 65");
    scanner.feed(partial.data(), partial.size());
    EXPECT_EQ(test::dump(scanner.partial()), "00 05 63 65 ");
}

// ---- Replies ----

TEST(SimReplies, AnswersEachStartupCommandByteForByte) {
    Sim sim({"--count", "1"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    for (const Exchange &exchange : STARTUP) {
        ASSERT_TRUE(test::write_all(fd.get(), hex(exchange.command)));
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(exchange.reply)))
            << "for " << exchange.command;
    }
    // 0x97 gets no reply: what follows is the first report.
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPORT_BYTES, REPLY_MS)),
              test::dump(Model(1, 3).report()));
}

TEST(SimReplies, CommandWithWrongCrcIsNoCommand) {
    // A reader ignores what is no frame: each of these gets no reply, and the
    // good command after it gets its own.
    const std::vector<const char *> bad_commands = {
        "00 01 61 07 47",          // low CRC byte off
        "00 04 65 10 01 05 C3 AC", // high CRC byte off
        "00 04 63 19 01 05 3A 1D", // a payload byte off
        "00 02 60 04 00 00",       // no CRC at all
        "00 01 5A 00 00",          // an unknown command, too
    };
    Sim sim({});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    for (const char *bad : bad_commands) {
        ASSERT_TRUE(test::write_all(fd.get(), hex(bad)));
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(STARTUP[0].reply)))
            << "after " << bad;
    }
    EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
    EXPECT_FALSE(sim.log_until("dropped 5 bytes that were no frame").empty());
}

TEST(SimReplies, StartCommandWithWrongCrcStartsNoReports) {
    Sim sim({"--rate", "0"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex("00 07 97 88 05 01 06 00 08 BB 34")));
    ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
    // The bad command's own 00 starts a candidate that swallows the good
    // command; it is given up after the byte wait, and the good command found.
    // Reports at rate 0 would come before this reply; none does, nor after.
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
    const auto log = sim.log_until("command 61 [");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string &line) {
        return line.find("command 97") != std::string::npos;
    }));
}

TEST(SimReplies, KeepsAnsweringWhileReporting) {
    Sim sim({"--rate", "10"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    ASSERT_EQ(test::read_exactly(fd.get(), REPORT_BYTES, REPLY_MS).size(), REPORT_BYTES);
    ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[6].command)));
    // The reply comes whole between two whole reports, and the reports go on.
    Bytes stream;
    std::vector<Bytes> frames;
    while (frames.size() < 3) {
        const Bytes more = test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS);
        ASSERT_EQ(more.size(), REPLY_BYTES);
        append(stream, more);
        frames = monitor_frames(stream);
    }
    Model model(1, 3);
    model.report();
    bool replied = false;
    for (const Bytes &frame : frames) {
        if (frame[2] == 0x60) {
            EXPECT_EQ(test::dump(frame), test::dump(hex(STARTUP[6].reply)));
            replied = true;
        } else {
            EXPECT_EQ(test::dump(frame), test::dump(model.report()));
        }
    }
    EXPECT_TRUE(replied);
}

// ---- What the client sends ----

TEST(SimInput, GarbageFromTheClientIsLoggedAndSurvived) {
    Sim sim({"--count", "1"});
    ASSERT_GT(sim.port(), 0);
    {
        // Bytes outside a frame, then a whole command: only the command counts.
        const test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex("FF 41 42 43 01")));
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(STARTUP[0].reply)));
        EXPECT_FALSE(sim.log_until("dropped 5 bytes that were no frame").empty());
    }
    {
        // Noise with zeros in it (bogus frames, which get replies), enough
        // bytes without a zero to end any frame under way, and the start of
        // a frame the client never finishes.
        const test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        Bytes noise;
        std::uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245u + 12345u;
            noise.push_back(static_cast<std::uint8_t>(x >> 24));
        }
        noise.insert(noise.end(), 255 + 3, 0x41);
        append(noise, hex("00 FF 01 02"));
        ASSERT_TRUE(test::write_all(fd.get(), noise));
        // Leave with a FIN and read the replies, so that no reset cuts short
        // what the simulator has still to read.
        shutdown(fd.get(), SHUT_WR);
        EXPECT_TRUE(test::reads_eof(fd.get(), REPLY_MS));
        EXPECT_FALSE(sim.log_until("client left in the middle of a frame [00 FF 01 02]").empty());
    }
    const test::Fd fd = start_session(sim);
    ASSERT_TRUE(fd);
    const Bytes expected = Model(1, 3).session(1);
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), expected.size(), REPLY_MS)),
              test::dump(expected));
    EXPECT_TRUE(sim.child().running());
}

// ---- Reports ----

TEST(SimReports, LayoutCrcAndTagCycle) {
    constexpr int TAGS = 4;
    constexpr int REPORTS = 3 * TAGS;
    Sim sim({"--tags", std::to_string(TAGS), "--seed", "99", "--rate", "0", "--count",
             std::to_string(REPORTS)});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    const Bytes stream = test::read_exactly(fd.get(), REPORTS * REPORT_BYTES, REPLY_MS);
    ASSERT_EQ(stream.size(), REPORTS * REPORT_BYTES);
    std::set<Bytes> epcs, tids;
    for (int k = 0; k < REPORTS; ++k) {
        const Bytes report = slice(stream, k * REPORT_BYTES, REPORT_BYTES);
        const Bytes first_of_tag = slice(stream, (k % TAGS) * REPORT_BYTES, REPORT_BYTES);
        SCOPED_TRACE("report " + std::to_string(k) + ": " + test::dump(report));
        EXPECT_EQ(test::dump(slice(report, 0, 6)), "00 1F 97 01 00 00 ");
        EXPECT_EQ(report[20], 0x00);
        EXPECT_TRUE(frame_crc_ok(report));
        const unsigned raw = report[18] * 256u + report[19];
        EXPECT_GE(raw, 2000u);
        EXPECT_LE(raw, 12000u);
        EXPECT_EQ(slice(report, 6, 12), slice(first_of_tag, 6, 12)) << "EPC of tag " << k % TAGS;
        EXPECT_EQ(slice(report, 21, 12), slice(first_of_tag, 21, 12)) << "TID of tag " << k % TAGS;
        epcs.insert(slice(report, 6, 12));
        tids.insert(slice(report, 21, 12));
    }
    EXPECT_EQ(epcs.size(), static_cast<std::size_t>(TAGS));
    EXPECT_EQ(tids.size(), static_cast<std::size_t>(TAGS));
    // --count: the reports end, the connection stays and still answers.
    ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
}

TEST(SimReports, FollowTheSeededDerivation) {
    struct Case {
        std::uint64_t seed;
        int tags;
    };
    for (const Case &c : std::vector<Case>{{1, 3}, {0, 1}, {42, 5}, {18446744073709551615u, 2}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.tags) + " tags");
        constexpr int REPORTS = 7;
        Sim sim({"--seed", std::to_string(c.seed), "--tags", std::to_string(c.tags), "--rate", "0",
                 "--count", std::to_string(REPORTS)});
        ASSERT_GT(sim.port(), 0);
        const Bytes expected = Model(c.seed, c.tags).session(REPORTS);
        // Every connection gets the same transcript.
        for (int connection = 0; connection < 2; ++connection) {
            const test::Fd fd = start_session(sim);
            ASSERT_TRUE(fd);
            EXPECT_EQ(test::dump(test::read_exactly(fd.get(), expected.size(), REPLY_MS)),
                      test::dump(expected));
        }
    }
}

TEST(SimReports, AnotherSeedGivesOtherTags) {
    std::vector<Bytes> streams;
    for (const char *seed : {"1", "2"}) {
        Sim sim({"--seed", seed, "--rate", "0", "--count", "3"});
        ASSERT_GT(sim.port(), 0);
        const test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
        streams.push_back(test::read_exactly(fd.get(), 3 * REPORT_BYTES, REPLY_MS));
        ASSERT_EQ(streams.back().size(), 3 * REPORT_BYTES);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = k * REPORT_BYTES;
        EXPECT_NE(slice(streams[0], at + 6, 12), slice(streams[1], at + 6, 12)) << "EPC " << k;
        EXPECT_NE(slice(streams[0], at + 21, 12), slice(streams[1], at + 21, 12)) << "TID " << k;
    }
}

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t big_endian(const Bytes &bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) {
        value = value << 8 | byte;
    }
    return value;
}

TEST(SimReports, StampPutsTheSendTimeAndNumberInTheEpc) {
    constexpr int REPORTS = 5;
    Sim sim({"--stamp", "--rate", "0", "--count", std::to_string(REPORTS)});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    const std::uint64_t before = monotonic_ns();
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    const Bytes stream = test::read_exactly(fd.get(), REPORTS * REPORT_BYTES, REPLY_MS);
    const std::uint64_t after = monotonic_ns();
    ASSERT_EQ(stream.size(), REPORTS * REPORT_BYTES);
    const Bytes plain = Model(1, 3).reports(REPORTS);
    std::uint64_t previous = before;
    for (int k = 0; k < REPORTS; ++k) {
        const Bytes report = slice(stream, k * REPORT_BYTES, REPORT_BYTES);
        const Bytes expected = slice(plain, k * REPORT_BYTES, REPORT_BYTES);
        SCOPED_TRACE("report " + std::to_string(k) + ": " + test::dump(report));
        EXPECT_TRUE(frame_crc_ok(report));
        EXPECT_EQ(slice(report, 0, 6), slice(expected, 0, 6));
        EXPECT_EQ(slice(report, 18, 15), slice(expected, 18, 15)) << "signal and TID as usual";
        const std::uint64_t sent_ns = big_endian(slice(report, 6, 8));
        EXPECT_GE(sent_ns, previous);
        EXPECT_LE(sent_ns, after);
        previous = sent_ns;
        EXPECT_EQ(big_endian(slice(report, 14, 4)), static_cast<std::uint64_t>(k));
    }
}

TEST(SimReports, RateSpacesThem) {
    // 20 per second: the fourth report no sooner than 150 ms after the
    // first, which leaves after the start command was sent (less a few
    // milliseconds of slack).
    Sim sim({"--rate", "20", "--count", "4"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    const auto sent = Clock::now();
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    ASSERT_EQ(test::read_exactly(fd.get(), 4 * REPORT_BYTES, REPLY_MS).size(), 4 * REPORT_BYTES);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(3 * 50 - 3));
    EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
}

// ---- The report schedule, in-process on a clock that the test drives ----

constexpr long long US_PER_SECOND = 1000000;
// Any point on the monotonic clock will do.
constexpr long long START_US = 1000 * US_PER_SECOND;

void drain(int fd) {
    std::uint8_t chunk[4096];
    while (recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// A session on a socket pair whose far end is drained as it goes, driven the
// way the server's loop drives it: schedule, write, then wake when the
// session asks to, late_us late; a wake-up that is already due costs 1 us.
class DrivenSession {
  public:
    explicit DrivenSession(int rate)
        : options_(with_rate(rate)), session_(options_, tags_, stats_) {
        const Bytes start = hex(START_REPORTS);
        session_.receive(start.data(), start.size(), START_US);
    }

    // Runs the loop until the clock reaches until_us; returns the reports
    // queued meanwhile.
    std::uint64_t run_until(long long until_us, long long late_us) {
        const std::uint64_t before = session_.reports();
        while (now_us_ < until_us) {
            session_.schedule(now_us_);
            std::uint64_t frames = 0;
            session_.outbox().write(ends_.first.get(), now_us_, frames);
            drain(ends_.second.get());
            const long long wake = session_.wake_at(false);
            now_us_ = wake > now_us_ ? wake + late_us : now_us_ + 1;
        }
        return session_.reports() - before;
    }

    // The loop held up: nothing runs until at_us.
    void hold_until(long long at_us) { now_us_ = at_us; }
    long long now_us() const { return now_us_; }

  private:
    static sim::Options with_rate(int rate) {
        sim::Options options;
        options.rate = rate;
        return options;
    }

    sim::Options options_;
    std::vector<sim::Tag> tags_ = sim::make_population(3, 1);
    sim::Stats stats_;
    sim::Session session_;
    std::pair<test::Fd, test::Fd> ends_ = test::socket_pair();
    long long now_us_ = START_US;
};

TEST(SimSchedule, RateHoldsOnAverageAtAnyRate) {
    // Report k is due k / rate seconds after the start command, so a second
    // holds exactly `rate` of them; a loop that wakes late every time loses
    // only those that fall due within its lateness of the second's end.
    for (const int rate : {1, 7, 500, 600, 1500, 20000, 33333, 100000}) {
        for (const long long late_us : {0LL, 150LL, 3000LL}) {
            DrivenSession driven(rate);
            const std::uint64_t sent = driven.run_until(START_US + US_PER_SECOND, late_us);
            const auto lost_at_most =
                static_cast<std::uint64_t>(rate * late_us / US_PER_SECOND + 1);
            SCOPED_TRACE("rate " + std::to_string(rate) + ", late " + std::to_string(late_us));
            EXPECT_LE(sent, static_cast<std::uint64_t>(rate));
            EXPECT_GE(sent + lost_at_most, static_cast<std::uint64_t>(rate));
        }
    }
}

TEST(SimSchedule, ALongHoldUpStartsTheScheduleAfresh) {
    constexpr int RATE = 1000;
    DrivenSession driven(RATE);
    ASSERT_EQ(driven.run_until(START_US + US_PER_SECOND / 10, 0), 100u);
    // Five seconds' worth of reports are not sent in one burst: the one that
    // was due goes, then the schedule restarts at its rate.
    driven.hold_until(START_US + 5 * US_PER_SECOND);
    const std::uint64_t burst = driven.run_until(driven.now_us() + US_PER_SECOND / 100, 0);
    EXPECT_LE(burst, 12u);
    EXPECT_GE(burst, 10u);
    const std::uint64_t after = driven.run_until(driven.now_us() + US_PER_SECOND, 0);
    EXPECT_GE(after, RATE - 1u);
    EXPECT_LE(after, RATE + 1u);
}

TEST(SimSchedule, AShortHoldUpIsMadeUp) {
    // Reports that fell due within the catch-up window go out back to back.
    constexpr int RATE = 20000;
    DrivenSession driven(RATE);
    const std::uint64_t before = driven.run_until(START_US + US_PER_SECOND / 10, 0);
    // 50 ms late: a thousand reports are due, and each costs the loop 1 us.
    driven.hold_until(START_US + US_PER_SECOND / 10 + US_PER_SECOND / 20);
    const std::uint64_t caught_up = driven.run_until(driven.now_us() + 2000, 0);
    EXPECT_GE(caught_up, static_cast<std::uint64_t>(RATE / 20));
    const std::uint64_t in_all = before + caught_up + driven.run_until(START_US + US_PER_SECOND, 0);
    EXPECT_GE(in_all, RATE - 1u);
    EXPECT_LE(in_all, static_cast<std::uint64_t>(RATE));
}

// ---- Faults ----

TEST(SimFaults, SilentReadsAndLogsButNeverSends) {
    Sim sim({"--fault", "silent", "--rate", "0"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = start_session(sim);
    ASSERT_TRUE(fd);
    const auto lines = sim.log_until("command 97 [" + std::string(START_REPORTS) + "]");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
}

TEST(SimFaults, CloseAfterEndsWithFinAndServesTheNextClient) {
    Sim sim({"--fault", "close-after=2", "--rate", "0"});
    ASSERT_GT(sim.port(), 0);
    const Bytes expected = Model(1, 3).session(2);
    for (int connection = 0; connection < 2; ++connection) {
        const test::Fd fd = start_session(sim);
        ASSERT_TRUE(fd);
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), expected.size(), REPLY_MS)),
                  test::dump(expected));
        EXPECT_EQ(next_read(fd.get(), REPLY_MS), 0L) << "an orderly end of the stream";
    }
}

TEST(SimFaults, ResetAbortsEveryConnection) {
    Sim sim({"--fault", "reset"});
    ASSERT_GT(sim.port(), 0);
    for (int connection = 0; connection < 2; ++connection) {
        const test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        EXPECT_EQ(next_read(fd.get(), REPLY_MS), -static_cast<long>(ECONNRESET));
    }
    EXPECT_FALSE(sim.log_until("connection 2 reset").empty());
}

// Each fault's bytes on the wire, exactly, and what a receiver following the
// monitor's rules makes of them: every reply and report, whole.
TEST(SimFaults, ShapeTheStreamAsDocumented) {
    struct Case {
        const char *faults;
        ModelFaults model;
    };
    const std::vector<Case> cases = {
        {"garbage", {.garbage = true}},
        {"zero-length", {.zero_length = true}},
        {"oversize", {.oversize = true}},
        {"bad-crc", {.bad_crc = true}},
        {"garbage zero-length oversize bad-crc", {true, true, true, true}},
    };
    constexpr int REPORTS = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        std::vector<std::string> args = {"--seed", "5",       "--rate",
                                         "0",      "--count", std::to_string(REPORTS)};
        std::string faults = c.faults;
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t blank = faults.find(' ', at);
            args.push_back("--fault=" + faults.substr(at, blank - at));
            at = blank == std::string::npos ? blank : blank + 1;
        }
        Sim sim(args);
        ASSERT_GT(sim.port(), 0);
        const test::Fd fd = start_session(sim);
        ASSERT_TRUE(fd);
        const Bytes expected = Model(5, 3, c.model).session(REPORTS);
        const Bytes stream = test::read_exactly(fd.get(), expected.size(), REPLY_MS);
        ASSERT_EQ(test::dump(stream), test::dump(expected));
        EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS / 3));

        std::vector<Bytes> wanted;
        wanted.reserve(STARTUP.size() + REPORTS);
        Model clean(5, 3, {.bad_crc = c.model.bad_crc});
        for (const Exchange &exchange : STARTUP) {
            wanted.push_back(hex(exchange.reply));
        }
        for (int k = 0; k < REPORTS; ++k) {
            wanted.push_back(clean.report());
        }
        const std::vector<Bytes> seen = monitor_frames(stream);
        ASSERT_EQ(seen.size(), wanted.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(test::dump(seen[i]), test::dump(wanted[i])) << "frame " << i;
            EXPECT_EQ(frame_crc_ok(seen[i]), !(c.model.bad_crc && seen[i][2] == 0x97))
                << "frame " << i;
        }
    }
}

TEST(SimFaults, GarbageNeverHoldsAStartByte) {
    // Garbage before each of many frames: a 00 in any run would show as a
    // frame the monitor's rules find that isn't a report.
    constexpr int REPORTS = 200;
    Sim sim(
        {"--fault", "garbage", "--seed", "77", "--rate", "0", "--count", std::to_string(REPORTS)});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    Bytes stream;
    std::size_t garbage = 0;
    for (int k = 0; k < REPORTS; ++k) {
        // Up to the report's start byte, then the rest of the report.
        for (;;) {
            const Bytes byte = test::read_exactly(fd.get(), 1, REPLY_MS);
            ASSERT_EQ(byte.size(), 1u) << "report " << k;
            append(stream, byte);
            if (byte[0] == 0x00) {
                break;
            }
            ++garbage;
        }
        const Bytes rest = test::read_exactly(fd.get(), REPORT_BYTES - 1, REPLY_MS);
        ASSERT_EQ(rest.size(), REPORT_BYTES - 1);
        append(stream, rest);
        EXPECT_EQ(stream[stream.size() - REPORT_BYTES + 2], 0x97) << "report " << k;
    }
    EXPECT_GE(garbage, static_cast<std::size_t>(REPORTS));
    EXPECT_LE(garbage, static_cast<std::size_t>(8 * REPORTS));
    EXPECT_EQ(monitor_frames(stream).size(), static_cast<std::size_t>(REPORTS));
}

TEST(SimFaults, OversizeFrameHasNoZeroPastTheMonitorsBuffer) {
    const Bytes frame = Model::oversize();
    ASSERT_EQ(frame.size(), OVERSIZE_BYTES);
    EXPECT_EQ(test::dump(slice(frame, 0, 4)), "00 FF 96 EE ");
    EXPECT_EQ(test::dump(slice(frame, 255, 4)), "EE EE 57 B5 ");
    for (std::size_t i = 1; i < frame.size(); ++i) {
        EXPECT_NE(frame[i], 0x00) << "byte " << i;
    }
    // And that is the frame on the wire (the exact stream is checked above).
    Sim sim({"--fault", "oversize", "--rate", "0", "--count", "1"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), OVERSIZE_BYTES, REPLY_MS)),
              test::dump(frame));
}

// Reads n bytes one at a time; the time each arrived.
std::vector<Clock::time_point> arrivals(int fd, std::size_t n, Bytes &bytes) {
    std::vector<Clock::time_point> times;
    for (std::size_t i = 0; i < n; ++i) {
        const Bytes byte = test::read_exactly(fd, 1, REPLY_MS);
        if (byte.empty()) {
            break;
        }
        times.push_back(Clock::now());
        append(bytes, byte);
    }
    return times;
}

// Arrival times are compared with the moment the command went out, which is
// before the simulator could send anything: a late reader can only make them
// later, so these lower bounds hold on a loaded machine too.
TEST(SimFaults, DripSpacesEveryByte) {
    constexpr int DRIP_MS = 25;
    Sim sim({"--fault", "drip=" + std::to_string(DRIP_MS)});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    const auto sent = Clock::now();
    ASSERT_TRUE(
        test::write_all(fd.get(), hex(std::string(STARTUP[1].command) + STARTUP[6].command)));
    Bytes bytes;
    const auto times = arrivals(fd.get(), 2 * REPLY_BYTES, bytes);
    ASSERT_EQ(test::dump(bytes), test::dump(hex(std::string(STARTUP[1].reply) + STARTUP[6].reply)));
    for (std::size_t i = 1; i < times.size(); ++i) {
        // A millisecond of slack in each gap.
        const auto at_least = std::chrono::milliseconds(static_cast<long>(i) * (DRIP_MS - 1));
        EXPECT_GE(times[i] - sent, at_least) << "byte " << i;
    }
}

TEST(SimFaults, StallPausesAfterTheTenthByteOfAReport) {
    constexpr int STALL_MS = 800;
    Sim sim({"--fault", "stall=" + std::to_string(STALL_MS), "--rate", "0", "--count", "1"});
    ASSERT_GT(sim.port(), 0);
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    const auto sent = Clock::now();
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    Bytes bytes;
    const auto times = arrivals(fd.get(), REPORT_BYTES, bytes);
    ASSERT_EQ(test::dump(bytes), test::dump(Model(1, 3).reports(1)));
    EXPECT_GE(times[10] - sent, std::chrono::milliseconds(STALL_MS - 1));
    // The first ten bytes came well before the pause ended: only a reader
    // held up for half the pause could miss this.
    EXPECT_GE(times[10] - times[9], std::chrono::milliseconds(STALL_MS / 2));
}

// ---- The process ----

TEST(SimProcess, HelpDescribesOptionsLayoutsAndFaults) {
    test::Child child = test::Child::exec({program(), "--help"}, true);
    std::string text;
    for (const std::string &line : child.out().rest(STARTUP_MS)) {
        text += line + "\n";
    }
    const auto status = child.wait(EXIT_MS);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    for (const char *part : {"usage: reader-sim",
                             "--bind ADDR",
                             "--port N",
                             "--tags N",
                             "--seed S",
                             "--rate R",
                             "--count N",
                             "--stamp",
                             "--fault NAME",
                             "00 02 CODE 00",
                             "18-19: raw signal",
                             "silent",
                             "close-after=N",
                             "reset",
                             "garbage",
                             "never 00",
                             "drip=MS",
                             "stall=MS",
                             "oversize",
                             "zero-length",
                             "bad-crc"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(child.err().rest(EXIT_MS).empty());
}

TEST(SimProcess, VersionNamesTheProgramAndTheBuild) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"--seed", "2", "--version", "--"}}) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child child = test::Child::exec(argv, true);
        EXPECT_EQ(child.out().rest(EXIT_MS),
                  std::vector<std::string>{std::string("reader-sim ") + TAG_MONITOR_VERSION});
        EXPECT_TRUE(child.err().rest(EXIT_MS).empty());
        const auto status = child.wait(EXIT_MS);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

TEST(SimOptions, DefaultsAreTheBuildsReaderAddress) {
    // With no options the simulator stands where this build's monitor looks.
    const sim::ParseResult none = sim::parse_options({});
    ASSERT_EQ(none.error, "");
    EXPECT_EQ(none.options.bind, READER_HOST);
    EXPECT_EQ(none.options.port, READER_PORT);
    const std::string usage = sim::usage();
    EXPECT_NE(usage.find(std::string("(default ") + READER_HOST + ")"), std::string::npos);
    EXPECT_NE(usage.find("(default " + std::to_string(READER_PORT) + ")"), std::string::npos);

    // "--" only ends the options.
    const sim::ParseResult ended = sim::parse_options({"--port", "0", "--"});
    ASSERT_EQ(ended.error, "");
    EXPECT_EQ(ended.options.port, 0);
    EXPECT_FALSE(ended.options.help);
    EXPECT_FALSE(ended.options.version);
}

TEST(SimProcess, BadCommandLineExitsWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        const char *problem;
    };
    const std::vector<Case> cases = {
        {{"--frob"}, "unknown option '--frob'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--", "extra"}, "unexpected argument 'extra'"},
        {{"--", "--help"}, "unexpected argument '--help'"},
        {{"--port", "abc"}, "bad value 'abc' for --port"},
        {{"--port", "65536"}, "bad value '65536' for --port"},
        {{"--port=-1"}, "bad value '-1' for --port"},
        {{"--port"}, "option '--port' needs a value"},
        {{"--count", "-1"}, "bad value '-1' for --count"},
        {{"--tags", "0"}, "bad value '0' for --tags"},
        {{"--rate", "1.5"}, "bad value '1.5' for --rate"},
        {{"--rate", "100001"}, "bad value '100001' for --rate"},
        {{"--seed", "18446744073709551616"}, "bad value '18446744073709551616' for --seed"},
        {{"--bind", "localhost"}, "bad value 'localhost' for --bind"},
        {{"--bind", "127.0.0.1.1"}, "bad value '127.0.0.1.1' for --bind"},
        {{"--fault", "bogus"}, "unknown fault 'bogus'"},
        {{"--fault", "drip"}, "fault 'drip' needs a value"},
        {{"--fault", "silent=1"}, "fault 'silent' takes no value"},
        {{"--fault", "close-after=x"}, "bad value 'x' for fault 'close-after'"},
        {{"--fault", "stall=0"}, "bad value '0' for fault 'stall'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {program(), "--port", "0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::Child child = test::Child::exec(argv, true);
        const auto err = child.err().rest(EXIT_MS);
        const auto out = child.out().rest(EXIT_MS);
        const auto status = child.wait(EXIT_MS);
        SCOPED_TRACE(c.problem);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
        ASSERT_EQ(err.size(), 1u);
        EXPECT_TRUE(err[0].starts_with("reader-sim: " + std::string(c.problem))) << err[0];
        EXPECT_TRUE(err[0].ends_with("; try 'reader-sim --help'")) << err[0];
        EXPECT_TRUE(out.empty());
    }
}

TEST(SimProcess, PortInUseIsAnErrorWithStatusOne) {
    const test::Listener taken = test::Listener::open();
    const std::string port = std::to_string(taken.port);
    test::Child child = test::Child::exec({program(), "--bind", "127.0.0.1", "--port", port}, true);
    const auto err = child.err().rest(EXIT_MS);
    const auto status = child.wait(EXIT_MS);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0],
              "reader-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use");
    EXPECT_TRUE(child.out().rest(EXIT_MS).empty());
}

TEST(SimProcess, StopSignalEndsCleanlyWithASummary) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Sim sim({"--rate", "0", "--count", "2"});
        ASSERT_GT(sim.port(), 0);
        {
            const test::Fd fd = start_session(sim);
            ASSERT_TRUE(fd);
            const Bytes expected = Model(1, 3).session(2);
            ASSERT_EQ(test::read_exactly(fd.get(), expected.size(), REPLY_MS).size(),
                      expected.size());
        }
        // Still connected when the signal comes.
        const test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        ASSERT_EQ(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS).size(), REPLY_BYTES);
        sim.child().signal(sig);
        const auto lines = sim.log_until("connections,", EXIT_MS);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "reader-sim: 2 connections, 9 commands received, 10 frames sent");
        const auto status = sim.child().wait(EXIT_MS);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

TEST(SimProcess, ServesOneClientAtATime) {
    Sim sim({});
    ASSERT_GT(sim.port(), 0);
    test::Fd first = sim.connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::write_all(first.get(), hex(STARTUP[0].command)));
    ASSERT_EQ(test::read_exactly(first.get(), REPLY_BYTES, REPLY_MS).size(), REPLY_BYTES);
    const test::Fd second = sim.connect();
    ASSERT_TRUE(second);
    ASSERT_TRUE(test::write_all(second.get(), hex(STARTUP[6].command)));
    EXPECT_TRUE(quiet_for(second.get(), QUIET_MS));
    first.reset();
    EXPECT_EQ(test::dump(test::read_exactly(second.get(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[6].reply)));
}

TEST(SimProcess, ClientVanishingMidStreamDoesNotKillIt) {
    Sim sim({"--rate", "0"});
    ASSERT_GT(sim.port(), 0);
    for (bool abort : {true, false}) {
        test::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
        // Reports without end; let the socket buffers fill, then go.
        ASSERT_EQ(test::read_exactly(fd.get(), 100 * REPORT_BYTES, REPLY_MS).size(),
                  100 * REPORT_BYTES);
        if (abort) {
            const linger reset{1, 0};
            setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        fd.reset();
        // Unread reports make even a plain close a reset; either way the
        // connection's end is logged ("closed by the client after" or
        // "lost after").
        EXPECT_FALSE(sim.log_until(" after ").empty());
    }
    const test::Fd fd = sim.connect();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(sim.child().running());
}

} // namespace
