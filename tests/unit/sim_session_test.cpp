// One client's connection to reader-sim (sim/session.cpp, sim/outbox.cpp):
// replies, what the client sends, the report schedule and stamps, and the
// faults that shape when bytes leave and how the log records them.
#include "session.h"
#include "sim_client.h"
#include "sim_model.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace simtest;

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
        const harness::Fd fd = sim.connect();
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
        const harness::Fd fd = sim.connect();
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
    const harness::Fd fd = start_session(sim);
    ASSERT_TRUE(fd);
    const Bytes expected = Model(1, 3).session(1);
    EXPECT_EQ(test::dump(test::read_exactly(fd.get(), expected.size(), REPLY_MS)),
              test::dump(expected));
    EXPECT_TRUE(sim.child().running());
}

// ---- Reports ----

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
    std::pair<harness::Fd, harness::Fd> ends_ = test::socket_pair();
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
        const harness::Fd fd = start_session(sim);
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
        const harness::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        EXPECT_EQ(next_read(fd.get(), REPLY_MS), -static_cast<long>(ECONNRESET));
    }
    EXPECT_FALSE(sim.log_until("connection 2 reset").empty());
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

// The pause of a "cut by a MS ms pause after byte K" status.
struct LoggedPause {
    long ms;
    std::size_t after;
};

std::optional<LoggedPause> logged_pause(const std::string &status) {
    long ms = 0;
    std::size_t after = 0;
    int end = 0;
    if (std::sscanf(status.c_str(), "cut by a %ld ms pause after byte %zu%n", &ms, &after, &end) !=
            2 ||
        static_cast<std::size_t>(end) != status.size()) {
        return std::nullopt;
    }
    return LoggedPause{ms, after};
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
    const auto pause = logged_pause(sent[0].status);
    ASSERT_TRUE(pause) << sent[0].status;
    EXPECT_GE(pause->ms, CUT_MS) << "the pause measured, never less than the one asked for";
    EXPECT_LT(pause->ms, CUT_MS + 1000);
    EXPECT_EQ(pause->after, 10u);
    EXPECT_EQ(sent[1].what, "report 2");
    EXPECT_EQ(sent[1].status, "whole");
}

// With drip, the pause of stall or cut still comes before the frame's byte
// 10, on the wire and in the log, which gives the pause it measured.
TEST(SimFaults, DripKeepsThePauseOfStallAndCut) {
    constexpr int DRIP_MS = 5;
    constexpr int PAUSE_MS = 2100;
    struct Case {
        const char *fault;
        ModelFaults model;
    };
    const Case cases[] = {{"stall=2100", {}}, {"cut=2100", {.cut = true}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        SimClient client({"--fault", "drip=" + std::to_string(DRIP_MS), "--fault", c.fault,
                          "--rate", "0", "--count", "1", "--log-reports"});
        ASSERT_NO_FATAL_FAILURE(client.connect());
        const auto sent_at = Clock::now();
        ASSERT_TRUE(test::write_all(client.fd(), hex(START_REPORTS)));
        const Bytes expected = Model(1, 3, c.model).reports(1);
        Bytes bytes;
        const auto times = arrivals(client.fd(), expected.size(), bytes);
        ASSERT_EQ(test::dump(bytes), test::dump(expected));
        EXPECT_GE(times[10] - sent_at, std::chrono::milliseconds(PAUSE_MS + DRIP_MS - 1));
        EXPECT_GE(times[10] - times[9], std::chrono::milliseconds(PAUSE_MS / 2));
        for (std::size_t i = 11; i < times.size(); ++i) {
            EXPECT_GE(times[i] - sent_at, std::chrono::milliseconds(PAUSE_MS + DRIP_MS - 1));
        }

        const std::uint64_t reports = c.model.cut ? 2 : 1;
        const auto sent = sent_lines(client.sim, reports);
        ASSERT_EQ(sent.size(), reports);
        EXPECT_EQ(sent[0].what, "report 1");
        const auto pause = logged_pause(sent[0].status);
        ASSERT_TRUE(pause) << sent[0].status;
        EXPECT_GE(pause->ms, PAUSE_MS + DRIP_MS);
        EXPECT_EQ(pause->after, 10u);
        if (c.model.cut) {
            EXPECT_EQ(sent[1].status, "whole") << "drip's own pauses are no cut";
        }
    }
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
    EXPECT_EQ(harness::exit_code(client.sim.child().wait(EXIT_MS)), 0);
}

} // namespace
