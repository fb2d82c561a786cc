// The simulated reader, run as a child process and driven over loopback TCP
// from the monitor's side with raw bytes. Expected transcripts come from a
// model written here from the simulator's documented rules (splitmix64
// streams, report layout, fault bytes), not from the simulator's own code.
#include "frame.h"
#include "options.h"
#include "prng.h"
#include "scanner.h"
#include "seccomp_filter.h"
#include "session.h"
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
using sim::CUT_STREAM;
using sim::GARBAGE_STREAM;
using sim::LONG_FRAME_STREAM;
using sim::NOISE_STREAM;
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
    bool noise = false;
    bool long_frame = false;
    bool cut = false;
};

// The rule that noise and the extra reports of cut are drawn by: every 00 in
// bytes[from..to) followed by a LEN other than 00 begins a candidate of
// LEN + 4 bytes that lies within bytes[0..known) and fails the CRC.
bool no_false_frame_from(const Bytes &bytes, std::size_t from, std::size_t to, std::size_t known) {
    for (std::size_t i = from; i < to; ++i) {
        if (bytes[i] != 0x00) {
            continue;
        }
        if (i + 1 >= known) {
            return false;
        }
        if (bytes[i + 1] == 0x00) {
            continue;
        }
        const std::size_t end = i + bytes[i + 1] + 4;
        if (end > known || frame_crc_ok(slice(bytes, i, end - i))) {
            return false;
        }
    }
    return true;
}

// 00 one time in four, otherwise 01 to FF.
std::uint8_t model_noise_byte(SplitMix64 &draws) {
    return draws.next() % 4 == 0 ? 0x00 : static_cast<std::uint8_t>(1 + draws.next() % 255);
}

Bytes model_report(const Bytes &epc, const Bytes &tid, unsigned raw) {
    Bytes payload = {0x97, 0x01, 0x00, 0x00};
    append(payload, epc);
    payload.push_back(static_cast<std::uint8_t>(raw >> 8));
    payload.push_back(static_cast<std::uint8_t>(raw));
    payload.push_back(0x00);
    append(payload, tid);
    return compose(payload);
}

class Model {
  public:
    Model(std::uint64_t seed, int tags, ModelFaults faults = {})
        : faults_(faults), signal_(seed ^ SIGNAL_STREAM), garbage_(seed ^ GARBAGE_STREAM),
          noise_(seed ^ NOISE_STREAM), long_frames_(seed ^ LONG_FRAME_STREAM),
          cut_(seed ^ CUT_STREAM) {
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
        Bytes frame = model_report(tag.epc, tag.tid, raw);
        if (faults_.bad_crc) {
            frame.back() ^= 0xFF;
        }
        Bytes bytes = faults_.oversize ? on_wire(oversize()) : Bytes{};
        if (faults_.long_frame) {
            append(bytes, on_wire(long_frame()));
        }
        if (faults_.cut) {
            append(bytes, on_wire(cut_report(), 10));
        }
        append(bytes, on_wire(frame));
        return bytes;
    }

    // LEN 252 to 255, code 98, noise bytes, 00 last and fourth from last.
    Bytes long_frame() {
        const std::size_t length = 252 + long_frames_.next() % 4;
        Bytes payload = {0x98};
        while (payload.size() < length) {
            payload.push_back(model_noise_byte(long_frames_));
        }
        payload[length - 1] = 0x00;
        payload[length - 4] = 0x00;
        return compose(payload);
    }

    // A report of its own tag, drawn again until its bytes after the start
    // byte begin no false frame within it.
    Bytes cut_report() {
        for (;;) {
            Bytes epc, tid;
            for (int i = 0; i < 12; ++i) {
                epc.push_back(static_cast<std::uint8_t>(cut_.next() % 256));
            }
            for (int i = 0; i < 12; ++i) {
                tid.push_back(static_cast<std::uint8_t>(cut_.next() % 256));
            }
            const auto raw = static_cast<unsigned>(2000 + cut_.next() % 10001);
            Bytes report = model_report(epc, tid, raw);
            if (no_false_frame_from(report, 1, report.size(), report.size())) {
                return report;
            }
        }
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
    // The frame with garbage, noise and zero-length before it; only the
    // frame's first clear bytes come without a pause.
    Bytes on_wire(const Bytes &frame, std::size_t clear = 0) {
        Bytes bytes;
        if (faults_.garbage) {
            const std::uint64_t length = 1 + garbage_.next() % 8;
            for (std::uint64_t i = 0; i < length; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(1 + garbage_.next() % 255));
            }
        }
        const Bytes zero_length = faults_.zero_length ? Bytes{0x00, 0x00} : Bytes{};
        while (faults_.noise) {
            Bytes run(1 + noise_.next() % 8);
            for (std::uint8_t &byte : run) {
                byte = model_noise_byte(noise_);
            }
            Bytes stream = bytes;
            append(stream, run);
            append(stream, zero_length);
            const std::size_t known = stream.size() + (clear > 0 ? clear : frame.size());
            append(stream, frame);
            if (no_false_frame_from(stream, bytes.size(), bytes.size() + run.size(), known)) {
                append(bytes, run);
                break;
            }
        }
        append(bytes, zero_length);
        append(bytes, frame);
        return bytes;
    }

    ModelFaults faults_;
    SplitMix64 signal_, garbage_, noise_, long_frames_, cut_;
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

// A receiver that checks CRCs, as the monitor's is meant to: a candidate
// begins at a 00 (a 00 in place of LEN begins it again) and holds LEN + 4
// bytes; one whose CRC fails is no frame, and the bytes after its start byte
// are examined again. A pause longer than the byte wait before stream[i], i
// in pauses, drops the candidate open at that moment, and its bytes after
// the start byte are examined again; so does the end of the stream. Returns
// the frames found, the ones too long for the monitor's buffer included.
std::vector<Bytes> crc_frames(const Bytes &stream, const std::set<std::size_t> &pauses = {}) {
    std::vector<Bytes> frames;
    std::set<std::size_t> waiting = pauses;
    std::size_t at = 0;
    while (at < stream.size()) {
        // A pause that came before the candidate began has dropped nothing.
        waiting.erase(waiting.begin(), waiting.upper_bound(at));
        if (stream[at] != 0x00 || at + 1 >= stream.size() || stream[at + 1] == 0x00) {
            ++at;
            continue;
        }
        const std::size_t end = at + stream[at + 1] + 4;
        const auto pause = waiting.begin();
        if (pause != waiting.end() && *pause < end) {
            waiting.erase(pause);
            ++at;
        } else if (end <= stream.size() && frame_crc_ok(slice(stream, at, end - at))) {
            frames.push_back(slice(stream, at, end - at));
            at = end;
        } else {
            ++at;
        }
    }
    return frames;
}

// One line of --log-reports.
struct SentLine {
    std::string what; // "report N", "frame" or "bytes"
    Bytes bytes;
    std::string status; // "whole", "cut by ..." or empty for bytes
};

std::optional<SentLine> parse_sent(const std::string &line) {
    const std::string prefix = "reader-sim: sent ";
    const auto open = line.find(" [");
    const auto close = line.find(']');
    if (!line.starts_with(prefix) || open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    SentLine sent;
    sent.what = line.substr(prefix.size(), open - prefix.size());
    sent.bytes = hex(line.substr(open + 2, close - open - 2));
    sent.status = close + 2 <= line.size() ? line.substr(close + 2) : "";
    return sent;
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

// The port a starting reader-sim says it listens on; 0 when it says nothing
// of the kind within STARTUP_MS.
int listening_port(test::Child &child) {
    const std::string prefix = "listening on 127.0.0.1:";
    const auto line = child.out().next(STARTUP_MS);
    return line && line->starts_with(prefix) ? std::stoi(line->substr(prefix.size())) : 0;
}

class Sim {
  public:
    explicit Sim(const std::vector<std::string> &args)
        : child_(test::Child::exec(argv(args), true)) {
        port_ = listening_port(child_);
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
            const auto line = child_.err().next(
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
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

// A client of a fresh simulator started with args. Each step asserts, so
// run it under ASSERT_NO_FATAL_FAILURE.
struct SimClient {
    Sim sim;
    test::Fd connection;

    explicit SimClient(const std::vector<std::string> &args) : sim(args) {}

    int fd() const { return connection.get(); }

    // Connected, nothing sent yet.
    void connect() {
        ASSERT_GT(sim.port(), 0);
        connection = sim.connect();
        ASSERT_TRUE(connection);
    }

    // Connected and has asked for reports with the start command alone.
    void ask_for_reports() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(test::write_all(fd(), hex(START_REPORTS)));
    }

    // Connected and has sent the whole start-up sequence.
    void open_session() {
        ASSERT_GT(sim.port(), 0);
        connection = start_session(sim);
        ASSERT_TRUE(connection);
    }
};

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
    SimClient client({"--count", "1"});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    for (const Exchange &exchange : STARTUP) {
        ASSERT_TRUE(test::write_all(client.fd(), hex(exchange.command)));
        EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(exchange.reply)))
            << "for " << exchange.command;
    }
    // 0x97 gets no reply: what follows is the first report.
    ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPORT_BYTES, REPLY_MS)),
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
    SimClient client({});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    for (const char *bad : bad_commands) {
        ASSERT_TRUE(test::write_all(client.fd(), hex(bad)));
        ASSERT_TRUE(test::write_all(client.fd(), hex(STARTUP[0].command)));
        EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(STARTUP[0].reply)))
            << "after " << bad;
    }
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
    EXPECT_FALSE(client.sim.log_until("dropped 5 bytes that were no frame").empty());
}

TEST(SimReplies, StartCommandWithWrongCrcStartsNoReports) {
    SimClient client({"--rate", "0"});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    ASSERT_TRUE(test::write_all(client.fd(), hex("00 07 97 88 05 01 06 00 08 BB 34")));
    ASSERT_TRUE(test::write_all(client.fd(), hex(STARTUP[0].command)));
    // The bad command's own 00 starts a candidate that swallows the good
    // command; it is given up after the byte wait, and the good command found.
    // Reports at rate 0 would come before this reply; none does, nor after.
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
    const auto log = client.sim.log_until("command 61 [");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string &line) {
        return line.find("command 97") != std::string::npos;
    }));
}

TEST(SimReplies, KeepsAnsweringWhileReporting) {
    SimClient client({"--rate", "10"});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    ASSERT_EQ(test::read_exactly(client.fd(), REPORT_BYTES, REPLY_MS).size(), REPORT_BYTES);
    ASSERT_TRUE(test::write_all(client.fd(), hex(STARTUP[6].command)));
    // The reply comes whole between two whole reports, and the reports go on.
    Bytes stream;
    std::vector<Bytes> frames;
    while (frames.size() < 3) {
        const Bytes more = test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS);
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
    SimClient client({"--tags", std::to_string(TAGS), "--seed", "99", "--rate", "0", "--count",
                      std::to_string(REPORTS)});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    const Bytes stream = test::read_exactly(client.fd(), REPORTS * REPORT_BYTES, REPLY_MS);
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
    ASSERT_TRUE(test::write_all(client.fd(), hex(STARTUP[0].command)));
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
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
        SimClient client({"--seed", seed, "--rate", "0", "--count", "3"});
        ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
        streams.push_back(test::read_exactly(client.fd(), 3 * REPORT_BYTES, REPLY_MS));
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
    SimClient client({"--stamp", "--rate", "0", "--count", std::to_string(REPORTS)});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    const std::uint64_t before = monotonic_ns();
    ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
    const Bytes stream = test::read_exactly(client.fd(), REPORTS * REPORT_BYTES, REPLY_MS);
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
    SimClient client({"--rate", "20", "--count", "4"});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    const auto sent = Clock::now();
    ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
    ASSERT_EQ(test::read_exactly(client.fd(), 4 * REPORT_BYTES, REPLY_MS).size(), 4 * REPORT_BYTES);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(3 * 50 - 3));
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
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
            session_.write(ends_.first.get(), now_us_);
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
    SimClient client({"--fault", "silent", "--rate", "0"});
    ASSERT_NO_FATAL_FAILURE(client.open_session());
    const auto lines = client.sim.log_until("command 97 [" + std::string(START_REPORTS) + "]");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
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
        SimClient client(args);
        ASSERT_NO_FATAL_FAILURE(client.open_session());
        const Bytes expected = Model(5, 3, c.model).session(REPORTS);
        const Bytes stream = test::read_exactly(client.fd(), expected.size(), REPLY_MS);
        ASSERT_EQ(test::dump(stream), test::dump(expected));
        EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS / 3));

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
    SimClient client(
        {"--fault", "garbage", "--seed", "77", "--rate", "0", "--count", std::to_string(REPORTS)});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    Bytes stream;
    std::size_t garbage = 0;
    for (int k = 0; k < REPORTS; ++k) {
        // Up to the report's start byte, then the rest of the report.
        for (;;) {
            const Bytes byte = test::read_exactly(client.fd(), 1, REPLY_MS);
            ASSERT_EQ(byte.size(), 1u) << "report " << k;
            append(stream, byte);
            if (byte[0] == 0x00) {
                break;
            }
            ++garbage;
        }
        const Bytes rest = test::read_exactly(client.fd(), REPORT_BYTES - 1, REPLY_MS);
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
    SimClient client({"--fault", "oversize", "--rate", "0", "--count", "1"});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), OVERSIZE_BYTES, REPLY_MS)),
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
    SimClient client({"--fault", "drip=" + std::to_string(DRIP_MS)});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    const auto sent = Clock::now();
    ASSERT_TRUE(
        test::write_all(client.fd(), hex(std::string(STARTUP[1].command) + STARTUP[6].command)));
    Bytes bytes;
    const auto times = arrivals(client.fd(), 2 * REPLY_BYTES, bytes);
    ASSERT_EQ(test::dump(bytes), test::dump(hex(std::string(STARTUP[1].reply) + STARTUP[6].reply)));
    for (std::size_t i = 1; i < times.size(); ++i) {
        // A millisecond of slack in each gap.
        const auto at_least = std::chrono::milliseconds(static_cast<long>(i) * (DRIP_MS - 1));
        EXPECT_GE(times[i] - sent, at_least) << "byte " << i;
    }
}

TEST(SimFaults, StallPausesAfterTheTenthByteOfAReport) {
    constexpr int STALL_MS = 800;
    SimClient client(
        {"--fault", "stall=" + std::to_string(STALL_MS), "--rate", "0", "--count", "1"});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    const auto sent = Clock::now();
    ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
    Bytes bytes;
    const auto times = arrivals(client.fd(), REPORT_BYTES, bytes);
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
    EXPECT_EQ(test::exit_code(status), 0);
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
                             "bad-crc",
                             "noise",
                             "long-frame",
                             "cut=MS",
                             "--log-reports",
                             "sent report N [00 1F 97 ...] whole",
                             "cut by a MS ms pause after byte K",
                             "cut by the connection's end after K of M bytes",
                             "2 for a bad command line, 3"}) {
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
        EXPECT_EQ(test::exit_code(status), 0) << *status;
    }
}

TEST(SimProcess, HelpAndVersionFailWhenTheirTextIsLost) {
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        test::Child child = test::Child::exec(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", program(), option}, true);
        EXPECT_EQ(child.err().rest(EXIT_MS),
                  std::vector<std::string>{
                      "reader-sim: write to standard output: No space left on device"});
        EXPECT_EQ(test::exit_code(child.wait(EXIT_MS)), 1) << "it cannot start";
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
        {{"--fault", "cut"}, "fault 'cut' needs a value"},
        {{"--fault", "cut=0"}, "bad value '0' for fault 'cut'"},
        {{"--fault", "noise=1"}, "fault 'noise' takes no value"},
        {{"--fault", "long-frame=1"}, "fault 'long-frame' takes no value"},
        {{"--log-reports=yes"}, "option '--log-reports' takes no value"},
        {{"--stamp=1"}, "option '--stamp' takes no value"},
        {{"--help=1"}, "option '--help' takes no value"},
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
        EXPECT_EQ(test::exit_code(status), 2) << *status;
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
    EXPECT_EQ(test::exit_code(status), 1) << *status;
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
        EXPECT_EQ(test::exit_code(status), 0) << *status;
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

// ---- Stopping, and serving on through failures ----

// The simulator promises to stop within a second of the signal; the bound
// leaves room for a loaded machine.
constexpr int STOP_MS = 2000;
// A spinning accept loop burns the whole window; one that backs off, almost
// none of it.
constexpr int CPU_WINDOW_MS = 1500;
constexpr double CPU_WINDOW_MAX_S = 0.3;

std::vector<std::string> sim_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program(), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// In a forked child: runs argv. Returns only when execv failed.
int exec_argv(const std::vector<std::string> &argv) {
    std::vector<char *> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string &arg : argv) {
        pointers.push_back(const_cast<char *>(arg.c_str()));
    }
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    return 127;
}

// A log into a file makes the simulator slower than a flooding client, which
// then keeps its socket readable without a break.
enum class LogTo { nowhere, file, stuck_pipe, unread_pipe };

int open_log(LogTo log) {
    if (log == LogTo::file) {
        return open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    }
    return open("/dev/null", O_WRONLY);
}

// A pipe that nobody reads, already full: a write to it blocks.
std::pair<test::Fd, test::Fd> full_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return {};
    }
    test::Fd read_end(fds[0]), write_end(fds[1]);
    const std::vector<char> chunk(4096, 'x');
    while (write(write_end.get(), chunk.data(), chunk.size()) > 0) {
    }
    fcntl(write_end.get(), F_SETFL, 0);
    return {std::move(read_end), std::move(write_end)};
}

// A blocking pipe that nobody reads, empty: it fills as the log is written.
std::pair<test::Fd, test::Fd> unread_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    return {test::Fd(fds[0]), test::Fd(fds[1])};
}

// reader-sim with its standard output read by the test and its log sent
// nowhere, into a file nobody reads, or into a full pipe that nobody reads.
class QuietSim {
  public:
    QuietSim(const std::vector<std::string> &args, LogTo log)
        : log_(log == LogTo::stuck_pipe    ? full_pipe()
               : log == LogTo::unread_pipe ? unread_pipe()
                                           : std::pair<test::Fd, test::Fd>{}),
          child_(test::Child::run([&] {
              const bool piped = log == LogTo::stuck_pipe || log == LogTo::unread_pipe;
              const int fd = piped ? log_.second.get() : open_log(log);
              dup2(fd, STDERR_FILENO);
              return exec_argv(sim_argv(args));
          })) {
        log_.second.reset();
        port_ = listening_port(child_);
    }

    int port() const { return port_; }
    test::Child &child() { return child_; }
    test::Fd connect() const { return connect_to(port_); }

  private:
    std::pair<test::Fd, test::Fd> log_;
    test::Child child_;
    int port_ = 0;
};

// Signals the child and waits for it to end. Its wait status, or nullopt
// when it did not end within STOP_MS.
std::optional<int> stop(test::Child &child, int sig) {
    child.signal(sig);
    return child.wait(STOP_MS);
}

// A client that sends bytes outside any frame as fast as the socket takes them.
class Flood {
  public:
    explicit Flood(int fd) : thread_([this, fd] { run(fd); }) {}
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::size_t sent() const { return sent_; }

  private:
    void run(int fd) {
        const Bytes chunk(64 * 1024, 0x41);
        while (!stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
            sent_ += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST(SimStop, WithinTheBoundInEveryState) {
    enum class State { idle, serving, flooded, log_stuck, log_filled_by_commands };
    struct Case {
        const char *name;
        State state;
        int sig;
    };
    const std::vector<Case> cases = {
        {"idle, SIGTERM", State::idle, SIGTERM},
        {"idle, SIGINT", State::idle, SIGINT},
        {"serving a client that stopped reading", State::serving, SIGTERM},
        {"flooded, SIGTERM", State::flooded, SIGTERM},
        {"flooded, SIGINT", State::flooded, SIGINT},
        {"its log stuck in a full pipe, SIGTERM", State::log_stuck, SIGTERM},
        {"its log stuck in a full pipe, SIGINT", State::log_stuck, SIGINT},
        // Many commands, a log line each, fill the pipe: reader-sim sleeps in
        // a write with lines still to log.
        {"its log filled by a client's commands, SIGTERM", State::log_filled_by_commands,
         SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LogTo log = c.state == State::log_stuck                ? LogTo::stuck_pipe
                          : c.state == State::log_filled_by_commands ? LogTo::unread_pipe
                          : c.state == State::flooded                ? LogTo::file
                                                                     : LogTo::nowhere;
        QuietSim sim({"--rate", "0"}, log);
        ASSERT_GT(sim.port(), 0);
        test::Fd client;
        std::optional<Flood> flood;
        switch (c.state) {
        case State::idle:
            break;
        case State::serving:
            client = sim.connect();
            ASSERT_TRUE(test::write_all(client.get(), hex(START_REPORTS)));
            ASSERT_EQ(test::read_exactly(client.get(), REPORT_BYTES, REPLY_MS).size(),
                      REPORT_BYTES);
            break;
        case State::flooded: {
            client = sim.connect();
            ASSERT_TRUE(client);
            flood.emplace(client.get());
            // Megabytes gone into a socket whose buffers hold far less: the
            // simulator is reading them.
            const auto deadline = Clock::now() + std::chrono::milliseconds(REPLY_MS);
            while (flood->sent() < 4 * 1024 * 1024 && Clock::now() < deadline) {
                quiet_for(client.get(), 10);
            }
            ASSERT_GE(flood->sent(), 4u * 1024 * 1024);
            break;
        }
        case State::log_stuck:
            // The connection's log line cannot be written: the command is
            // never read, so no reply comes.
            client = sim.connect();
            ASSERT_TRUE(test::write_all(client.get(), hex(STARTUP[0].command)));
            EXPECT_TRUE(quiet_for(client.get(), QUIET_MS));
            break;
        case State::log_filled_by_commands: {
            client = sim.connect();
            Bytes commands;
            for (int i = 0; i < 2000; ++i) {
                const Bytes one = hex(STARTUP[0].command);
                commands.insert(commands.end(), one.begin(), one.end());
            }
            ASSERT_TRUE(test::write_all(client.get(), commands));
            // The replies stop once the log is full.
            std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
            break;
        }
        }
        const auto status = stop(sim.child(), c.sig);
        EXPECT_EQ(test::exit_code(status), 0) << (status ? *status : -1);
    }
}

// The process's lowest free descriptor number: with RLIMIT_NOFILE set to
// it, any call that makes a descriptor fails with EMFILE.
int lowest_free_fd(pid_t pid) {
    std::set<int> taken;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        taken.insert(std::stoi(entry.path().filename().string()));
    }
    int fd = 0;
    while (taken.contains(fd)) {
        ++fd;
    }
    return fd;
}

bool set_descriptor_limit(pid_t pid, rlim_t soft) {
    rlimit limit{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = soft;
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Leaves the running simulator no descriptor to accept a client with.
void starve_of_descriptors(Sim &sim) {
    ASSERT_GT(sim.port(), 0);
    const pid_t pid = sim.child().pid();
    ASSERT_TRUE(set_descriptor_limit(pid, static_cast<rlim_t>(lowest_free_fd(pid))));
}

TEST(SimAccept, OutOfDescriptorsBacksOffThenServesTheWaitingClient) {
    Sim sim({});
    const pid_t pid = sim.child().pid();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    ASSERT_NO_FATAL_FAILURE(starve_of_descriptors(sim));

    const test::Fd waiting = sim.connect();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(test::write_all(waiting.get(), hex(STARTUP[0].command)));
    ASSERT_FALSE(
        sim.log_until("accept4: Too many open files; trying again for up to 30 s").empty());
    const double cpu_before = sim.child().cpu_seconds();
    EXPECT_TRUE(quiet_for(waiting.get(), CPU_WINDOW_MS)) << "no reply without a descriptor";
    EXPECT_LT(sim.child().cpu_seconds() - cpu_before, CPU_WINDOW_MAX_S);

    ASSERT_TRUE(set_descriptor_limit(pid, before.rlim_cur));
    EXPECT_EQ(test::dump(test::read_exactly(waiting.get(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_FALSE(sim.log_until("accept4 works again").empty());
    EXPECT_EQ(test::exit_code(stop(sim.child(), SIGTERM)), 0);
}

TEST(SimAccept, StopsPromptlyWhileBackingOff) {
    Sim sim({});
    ASSERT_NO_FATAL_FAILURE(starve_of_descriptors(sim));
    const test::Fd waiting = sim.connect();
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(sim.log_until("accept4: Too many open files").empty());
    EXPECT_EQ(test::exit_code(stop(sim.child(), SIGINT)), 0);
}

TEST(SimAccept, GivesUpWithStatusThreeWhenTheFailurePersists) {
    Sim sim({});
    ASSERT_NO_FATAL_FAILURE(starve_of_descriptors(sim));
    const test::Fd waiting = sim.connect();
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(sim.log_until("accept4: Too many open files; trying again").empty());
    constexpr int GIVE_UP_BOUND_MS = 30000 + 15000;
    const auto lines =
        sim.log_until("accept4: Too many open files for 30 s on end; giving up", GIVE_UP_BOUND_MS);
    ASSERT_EQ(lines.size(), 1u) << "nothing logged between the first failure and the last";
    // Tried at most every second, not in a loop.
    EXPECT_LT(sim.child().cpu_seconds(), 1.0);
    const auto status = sim.child().wait(EXIT_MS);
    EXPECT_EQ(test::exit_code(status), 3) << (status ? *status : -1);
}

TEST(SimProcess, ClosedStandardDescriptorsLetNoLogIntoAClientsStream) {
    const std::vector<std::vector<int>> cases = {{STDOUT_FILENO, STDERR_FILENO},
                                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                                                 {STDERR_FILENO}};
    for (const std::vector<int> &closed : cases) {
        const int port = test::unused_port();
        SCOPED_TRACE(::testing::PrintToString(closed));
        test::Child child = test::Child::run([&] {
            for (int fd : closed) {
                close(fd);
            }
            return exec_argv({program(), "--port", std::to_string(port)});
        });
        // Its "listening" line may have nowhere to go: try until it listens.
        test::Fd fd;
        const auto deadline = Clock::now() + std::chrono::milliseconds(STARTUP_MS);
        while (!(fd = connect_to(port)) && Clock::now() < deadline) {
            quiet_for(child.out_fd(), 10);
        }
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(STARTUP[0].reply)));
        EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
        EXPECT_EQ(test::exit_code(stop(child, SIGTERM)), 0);
    }
}

// A seccomp filter that makes one system call fail with EPERM, for a given
// first argument or for any: the simulator must name the call and end.
struct FailingCall {
    const char *name;
    long number;
    std::optional<std::uint32_t> first_argument;
};

void fail_call(const FailingCall &call) {
    const std::uint32_t ARCH = test::SECCOMP_ARCH.value_or(0);
    const bool by_argument = call.first_argument.has_value();
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // Not this call: on to the last instruction, which allows it.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0,
                 static_cast<std::uint8_t>(by_argument ? 3 : 1)),
    };
    if (by_argument) {
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *call.first_argument, 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

TEST(SimProcess, AFailingSystemCallIsNamedAndEndsIt) {
    if (const auto reason = test::seccomp_unavailable()) {
        GTEST_SKIP() << *reason;
    }
    struct Case {
        FailingCall call;
        int status;
    };
    const std::vector<Case> cases = {
        {{"sigaction", SYS_rt_sigaction, SIGTERM}, 1},
        {{"sigaction", SYS_rt_sigaction, SIGPIPE}, 1},
        {{"sigprocmask", SYS_rt_sigprocmask, SIG_UNBLOCK}, 1},
        {{"pipe2", SYS_pipe2, std::nullopt}, 1},
#ifdef SYS_ppoll_time64
        // 32-bit machines: the C library's ppoll makes the 64-bit time call.
        {{"ppoll", SYS_ppoll_time64, std::nullopt}, 3},
#else
        {{"ppoll", SYS_ppoll, std::nullopt}, 3},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call.name) + " (system call " + std::to_string(c.call.number) +
                     ")");
        test::Child child = test::Child::run([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            fail_call(c.call);
            return exec_argv(sim_argv({}));
        });
        const auto lines = child.out().rest(EXIT_MS);
        const auto status = child.wait(EXIT_MS);
        EXPECT_EQ(test::exit_code(status), c.status) << (status ? *status : -1);
        const std::string message = "reader-sim: " + std::string(c.call.name) + ": ";
        bool named = false;
        for (const std::string &line : lines) {
            named = named || line.starts_with(message + "Operation not permitted");
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(lines);
    }
}

// ---- The faults that only a receiver checking CRCs survives ----

std::vector<std::string> fault_args(const std::string &faults) {
    std::vector<std::string> args;
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t blank = faults.find(' ', at);
        args.push_back("--fault=" + faults.substr(at, blank - at));
        at = blank == std::string::npos ? blank : blank + 1;
    }
    return args;
}

// The log's sent lines up to the one for report `last`.
std::vector<SentLine> sent_lines(Sim &sim, std::uint64_t last) {
    std::vector<SentLine> sent;
    for (const std::string &line : sim.log_until("sent report " + std::to_string(last) + " [")) {
        if (auto parsed = parse_sent(line)) {
            sent.push_back(*parsed);
        }
    }
    return sent;
}

// The frames of the log that a receiver must find: whole, with a right CRC.
std::vector<Bytes> whole_frames(const std::vector<SentLine> &sent, bool skip_odd_reports) {
    std::vector<Bytes> frames;
    for (const SentLine &line : sent) {
        if (line.what == "bytes" || line.status != "whole" || !frame_crc_ok(line.bytes)) {
            continue;
        }
        if (skip_odd_reports && line.what.starts_with("report ") &&
            std::stoul(line.what.substr(7)) % 2 == 1) {
            continue;
        }
        frames.push_back(line.bytes);
    }
    return frames;
}

std::string dumps(const std::vector<Bytes> &frames) {
    std::string text;
    for (const Bytes &frame : frames) {
        text += test::dump(frame) + "\n";
    }
    return text;
}

// The bytes on the wire, exactly, the log as their faithful record, and what
// a receiver that checks CRCs finds in them: every real frame, nothing else.
// cut's extra reports come first in each pair of reports; where its pause
// is over the byte wait (given here as pauses at their tenth byte), the
// receiver must lose them and nothing else.
TEST(SimFaults, NoiseLongFrameAndCutShapeTheStreamAsDocumented) {
    struct Case {
        const char *faults;
        ModelFaults model;
    };
    const std::vector<Case> cases = {
        {"noise", {.noise = true}},
        {"long-frame", {.long_frame = true}},
        {"cut=1", {.cut = true}},
        {"noise zero-length cut=1", {.zero_length = true, .noise = true, .cut = true}},
        {"garbage zero-length oversize bad-crc noise long-frame cut=1",
         {true, true, true, true, true, true, true}},
    };
    constexpr int REPORTS = 6;
    for (const std::uint64_t seed : {5u, 9u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.faults) + ", seed " + std::to_string(seed));
            std::vector<std::string> args = {
                "--seed",  std::to_string(seed),    "--rate",       "0",
                "--count", std::to_string(REPORTS), "--log-reports"};
            const auto faults = fault_args(c.faults);
            args.insert(args.end(), faults.begin(), faults.end());
            SimClient client(args);
            ASSERT_NO_FATAL_FAILURE(client.open_session());
            const Bytes expected = Model(seed, 3, c.model).session(REPORTS);
            const Bytes stream = test::read_exactly(client.fd(), expected.size(), REPLY_MS);
            ASSERT_EQ(test::dump(stream), test::dump(expected));
            EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS / 3));

            const auto sent = sent_lines(client.sim, c.model.cut ? 2 * REPORTS : REPORTS);
            Bytes logged;
            std::set<std::size_t> pauses;
            for (const SentLine &line : sent) {
                if (line.what != "bytes") {
                    EXPECT_EQ(line.status, "whole") << line.what;
                }
                if (c.model.cut && line.what.starts_with("report ") &&
                    std::stoul(line.what.substr(7)) % 2 == 1) {
                    pauses.insert(logged.size() + 10);
                }
                append(logged, line.bytes);
            }
            EXPECT_EQ(test::dump(logged), test::dump(stream)) << "the log records every byte";
            EXPECT_EQ(dumps(crc_frames(stream)), dumps(whole_frames(sent, false)));
            if (c.model.cut) {
                EXPECT_EQ(dumps(crc_frames(stream, pauses)), dumps(whole_frames(sent, true)));
            }
        }
    }
}

// Over many frames: noise holds plenty of 00s, long frames are legal and
// end in 00, and still no false frame comes of them.
TEST(SimFaults, NoiseAndExtraReportsNeverHoldAFalseFrame) {
    constexpr int REPORTS = 150;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SimClient client({"--seed", std::to_string(seed), "--rate", "0", "--count",
                          std::to_string(REPORTS), "--log-reports", "--fault", "noise", "--fault",
                          "zero-length", "--fault", "long-frame", "--fault", "cut=1"});
        ASSERT_NO_FATAL_FAILURE(client.open_session());
        const auto sent = sent_lines(client.sim, 2 * REPORTS);
        Bytes stream;
        std::set<std::size_t> pauses;
        std::size_t noise_zeros = 0;
        std::size_t long_frames = 0;
        for (const SentLine &line : sent) {
            if (line.what == "bytes") {
                // Less the stray 00 00 of zero-length at the end of each run.
                noise_zeros += static_cast<std::size_t>(
                                   std::count(line.bytes.begin(), line.bytes.end(), 0x00)) -
                               2;
            } else if (line.what == "frame" && line.bytes.size() > 255) {
                ++long_frames;
                EXPECT_TRUE(frame_crc_ok(line.bytes));
                EXPECT_EQ(line.bytes[2], 0x98);
                EXPECT_GE(line.bytes[1], 252);
                EXPECT_EQ(line.bytes[line.bytes.size() - 3], 0x00) << "the payload ends in 00";
                EXPECT_EQ(line.bytes[line.bytes.size() - 6], 0x00);
            } else if (line.what.starts_with("report ") &&
                       std::stoul(line.what.substr(7)) % 2 == 1) {
                pauses.insert(stream.size() + 10);
            }
            append(stream, line.bytes);
        }
        EXPECT_EQ(test::dump(test::read_exactly(client.fd(), stream.size(), REPLY_MS)),
                  test::dump(stream));
        EXPECT_GE(noise_zeros, static_cast<std::size_t>(REPORTS));
        EXPECT_EQ(long_frames, static_cast<std::size_t>(REPORTS));
        EXPECT_EQ(dumps(crc_frames(stream)), dumps(whole_frames(sent, false)));
        EXPECT_EQ(dumps(crc_frames(stream, pauses)), dumps(whole_frames(sent, true)));
    }
}

TEST(SimFaults, CutPausesInsideTheExtraReportAndTheLogSaysSo) {
    constexpr int CUT_MS = 2100;
    SimClient client({"--fault", "cut=" + std::to_string(CUT_MS), "--rate", "0", "--count", "1",
                      "--log-reports"});
    ASSERT_NO_FATAL_FAILURE(client.connect());
    const auto sent_at = Clock::now();
    ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
    Bytes bytes;
    const auto times = arrivals(client.fd(), 2 * REPORT_BYTES, bytes);
    ASSERT_EQ(test::dump(bytes), test::dump(Model(1, 3, {.cut = true}).reports(1)));
    EXPECT_GE(times[10] - sent_at, std::chrono::milliseconds(CUT_MS - 1));
    EXPECT_GE(times[10] - times[9], std::chrono::milliseconds(CUT_MS / 2));
    const auto sent = sent_lines(client.sim, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].what, "report 1");
    EXPECT_EQ(sent[0].status, "cut by a 2100 ms pause after byte 10");
    EXPECT_EQ(sent[1].what, "report 2");
    EXPECT_EQ(sent[1].status, "whole");
}

TEST(SimFaults, TheLogRecordsAFrameCutByTheConnectionsEnd) {
    SimClient client({"--fault", "stall=30000", "--rate", "0", "--count", "1", "--log-reports"});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    const Bytes first = test::read_exactly(client.fd(), 10, REPLY_MS);
    ASSERT_EQ(first.size(), 10u);
    client.sim.child().signal(SIGTERM);
    const auto lines = client.sim.log_until("sent report 1 [", EXIT_MS);
    ASSERT_FALSE(lines.empty());
    const auto sent = parse_sent(lines.back());
    ASSERT_TRUE(sent);
    EXPECT_EQ(test::dump(sent->bytes), test::dump(first));
    EXPECT_EQ(sent->status, "cut by the connection's end after 10 of 35 bytes");
    EXPECT_TRUE(test::reads_eof(client.fd(), EXIT_MS)) << "the stop closes the connection";
    EXPECT_EQ(test::exit_code(client.sim.child().wait(EXIT_MS)), 0);
}

// A log on a pipe that the caller left non-blocking: a full pipe makes the
// simulator wait for room, as a blocking one would, and no line is lost.
TEST(SimProcess, ANonBlockingLogLosesNoLine) {
    constexpr int REPORTS = 2000;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    test::Fd log_read(fds[0]), log_write(fds[1]);
    test::Child child = test::Child::run([&] {
        dup2(log_write.get(), STDERR_FILENO);
        return exec_argv(
            sim_argv({"--rate", "0", "--count", std::to_string(REPORTS), "--log-reports"}));
    });
    log_write.reset();
    const std::string prefix = "listening on 127.0.0.1:";
    const auto listening = child.out().next(STARTUP_MS);
    ASSERT_TRUE(listening && listening->starts_with(prefix));
    const test::Fd fd = connect_to(std::stoi(listening->substr(prefix.size())));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    // The log is not read: the reports stop once its pipe is full.
    std::size_t received = 0;
    while (!test::read_exactly(fd.get(), 1, QUIET_MS).empty()) {
        ++received;
    }
    EXPECT_LT(received, REPORTS * REPORT_BYTES);
    // Now both are read; every report's line comes, in order.
    test::LineReader log(log_read.get());
    std::uint64_t next = 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(REPLY_MS);
    while (next <= REPORTS && Clock::now() < deadline) {
        const auto line = log.next(10);
        received += test::read_exactly(fd.get(), 4096, 0).size();
        if (line && line->starts_with("reader-sim: sent report ")) {
            ASSERT_TRUE(line->starts_with("reader-sim: sent report " + std::to_string(next) + " ["))
                << *line;
            ++next;
        }
    }
    EXPECT_EQ(next, REPORTS + 1u);
    EXPECT_EQ(test::exit_code(stop(child, SIGTERM)), 0);
}

} // namespace
