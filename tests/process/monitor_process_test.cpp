// The monitor in a child process against a reader the test plays on a
// loopback listener: its transcript, reconnects, standard output's blocking
// and closing, and a connection that cannot have its keepalive.
#include "monitor.h"
#include "seccomp_filter.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using test::Bytes;
using harness::Fd;
using test::hex;
using test::numbered_report;

namespace {

Bytes frame_from(const std::string &payload_hex) {
    return test::compose(hex(payload_hex));
}

const Bytes REPORT = hex(test::SAMPLE_REPORT);
const char *const IDS = "TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:0102030405060708090A0B0C";
const char *const ZERO_IDS = "TID:000000000000000000000000 EPC:000000000000000000000000";

const std::string STARTUP_WIRE = "00 01 61 07 46  00 04 65 10 01 05 C2 AC  00 04 63 19 01 04 3A 1D "
                                 "00 04 63 14 01 01 BA E4  00 05 65 12 02 01 02 66 BF "
                                 "00 05 63 65 02 03 21 C7 71  00 02 60 04 C0 35 "
                                 "00 07 97 88 05 01 06 00 08 BB 33";

// The monitor in a child process, connected to a listener the test plays the reader on.
struct MonitorSession {
    test::Listener listener = test::Listener::open();
    harness::Child monitor;
    Fd reader;

    // setup runs in the child before the monitor starts.
    explicit MonitorSession(const std::function<void()> &setup = {}, bool capture_stderr = false)
        : monitor(harness::Child::run(
              // The child lets go of the listener so that stopping it here refuses connects.
              [port = listener.port, fd = listener.fd.get(), &setup] {
                  close(fd);
                  if (setup) {
                      setup();
                  }
                  return tag_monitor("127.0.0.1", port);
              },
              capture_stderr)),
          reader(listener.accept(10000)) {}

    // Checks the start-up frames on the wire and their SEND lines.
    void expect_startup() {
        ASSERT_TRUE(reader) << "the monitor did not connect";
        const Bytes wire = hex(STARTUP_WIRE);
        EXPECT_EQ(test::read_exactly(reader.get(), wire.size(), 5000), wire);
        for (const auto &expected : test::STARTUP_SEND_LINES) {
            EXPECT_EQ(monitor.out().next(5000).value_or("<no line>"), expected);
        }
    }

    void send(const Bytes &bytes) const { ASSERT_TRUE(test::write_all(reader.get(), bytes)); }

    std::vector<std::string> lines(std::size_t count) { return monitor.out().take(count, 5000); }
};

} // namespace

TEST(Monitor, ConnectFailedWhenNothingListens) {
    const int port = test::unused_port();
    harness::Child monitor = harness::Child::run([port] { return tag_monitor("127.0.0.1", port); });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::exit_code(status), 255);
}

TEST(Monitor, ConnectFailedWhenNoSocketCanBeMade) {
    const auto listener = test::Listener::open();
    harness::Child monitor = harness::Child::run([port = listener.port] {
        const rlimit three{3, 3}; // standard streams only
        setrlimit(RLIMIT_NOFILE, &three);
        return tag_monitor("127.0.0.1", port);
    });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::exit_code(status), 255);
    EXPECT_FALSE(listener.accept(0));
}

TEST(Monitor, WholeTranscriptAgainstAScriptedReader) {
    MonitorSession session;
    session.expect_startup();
    const Bytes &report = REPORT;
    Bytes script = hex("00 02 61 00 C6 2D"); // a reply
    script.insert(script.end(), report.begin(), report.end());
    for (const char *bytes : {"FF 13 37", "00 00", "00 01 5A 87 DF", "00 01 97 05 72"}) {
        const Bytes more = hex(bytes);
        script.insert(script.end(), more.begin(), more.end());
    }
    const Bytes oversize = frame_from("96" + std::string(2 * 254, 'E'));
    script.insert(script.end(), oversize.begin(), oversize.end());
    script.insert(script.end(), report.begin(), report.end());
    ASSERT_TRUE(test::write_all(session.reader.get(), script));

    const std::vector<std::string> expected = {
        "RECV [6] => 00 02 61 00 C6 2D ",
        std::string("PRESENT => ") + IDS + " RSSI:11",
        "RECV [5] => 00 01 5A 87 DF ",
        std::string("PRESENT => ") + ZERO_IDS + " RSSI:-50",
        std::string("PRESENT => ") + IDS + " RSSI:11",
    };
    EXPECT_EQ(session.lines(expected.size()), expected);
    EXPECT_EQ(session.monitor.out().next(300), std::nullopt) << "nothing more";
    EXPECT_TRUE(session.monitor.running());
}

TEST(Monitor, ASilentReaderIsWaitedForQuietly) {
    MonitorSession session;
    session.expect_startup();
    const double cpu_before = session.monitor.cpu_seconds();
    // Three expired byte waits: no line, no reconnect, next to no CPU.
    EXPECT_EQ(session.monitor.out().next(6500), std::nullopt);
    EXPECT_TRUE(session.monitor.running());
    EXPECT_FALSE(session.listener.accept(0));
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.5);
}

TEST(Monitor, ShorterFrameAfterALongerOneShowsNothingOfIt) {
    MonitorSession session;
    session.expect_startup();
    const Bytes longer =
        frame_from("61 000000 0102030405060708090A0B0C 3039 00 A1A2A3A4A5A6A7A8A9AAABAC");
    Bytes script = longer;
    const Bytes report = hex("00 04 97 00 00 00 AD D9");
    script.insert(script.end(), report.begin(), report.end());
    ASSERT_TRUE(test::write_all(session.reader.get(), script));
    EXPECT_EQ(session.lines(2),
              (std::vector<std::string>{
                  "RECV [35] => " + test::dump(longer),
                  "PRESENT => TID:000000000000000000000000 EPC:ADD900000000000000000000 RSSI:-50",
              }));
}

namespace {

void reset_connection(Fd &fd) {
    const linger abort{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

std::size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace

TEST(Reconnect, AClosedConnectionIsMadeAgainWithItsStartupSequence) {
    MonitorSession session;
    session.expect_startup();
    session.send(REPORT);
    const std::string present = std::string("PRESENT => ") + IDS + " RSSI:11";
    EXPECT_EQ(session.lines(1), std::vector<std::string>{present});

    session.reader.reset();
    EXPECT_EQ(session.monitor.out().next(5000), "CONNECTION LOST");
    session.reader = session.listener.accept(10000);
    session.expect_startup();
    session.send(REPORT);
    EXPECT_EQ(session.lines(1), std::vector<std::string>{present});
    EXPECT_FALSE(session.listener.accept(0)) << "one connection at a time";
}

TEST(Reconnect, AReaderThatResetsAtOnceIsRetriedWithAGrowingPause) {
    MonitorSession session;
    // The first connection is a good one: a reset that races the very first
    // connect could rightly end the monitor with "CONNECT FAILED".
    session.expect_startup();
    const double cpu_before = session.monitor.cpu_seconds();
    reset_connection(session.reader);
    // The pauses before the attempts are 1, 2 and 4 seconds: a window of
    // 6.5 seconds holds two attempts, and a spinning monitor would show many.
    int attempts = 0;
    const auto window_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            window_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        Fd next = session.listener.accept(static_cast<int>(left.count()));
        if (next) {
            ++attempts;
            reset_connection(next);
        }
    }
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 3);
    EXPECT_TRUE(session.monitor.running());
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.5);

    session.monitor.signal(SIGKILL);
    const auto lines = session.monitor.out().rest(5000);
    // A reset may also reach an attempt before its connect is complete: that
    // attempt failed, and failed attempts print nothing.
    EXPECT_GE(count_of(lines, "CONNECTION LOST"), 1u);
    EXPECT_LE(count_of(lines, "CONNECTION LOST"), static_cast<std::size_t>(attempts) + 1);
    for (const auto &line : lines) {
        EXPECT_TRUE(line == "CONNECTION LOST" || line.rfind("SEND [", 0) == 0) << line;
    }
}

TEST(Reconnect, AReaderThatIsGoneForAWhileIsFoundAgain) {
    MonitorSession session;
    session.expect_startup();
    session.listener.stop();
    session.reader.reset();
    EXPECT_EQ(session.monitor.out().next(5000), "CONNECTION LOST");
    // Refused attempts after 1 and 3 seconds print nothing.
    EXPECT_EQ(session.monitor.out().next(3500), std::nullopt);
    session.listener.resume();
    session.reader = session.listener.accept(15000);
    session.expect_startup();
    session.send(REPORT);
    EXPECT_EQ(session.lines(1),
              std::vector<std::string>{std::string("PRESENT => ") + IDS + " RSSI:11"});
}

// ---- Standard descriptors and output ----

namespace {

std::string present_line(std::uint8_t n) {
    char epc[25];
    std::snprintf(epc, sizeof epc, "%02X0102030405060708090A0B", n);
    return std::string("PRESENT => TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:") + epc + " RSSI:0";
}

} // namespace

TEST(Output, OnlyRealFramesArePrinted) {
    MonitorSession session;
    session.expect_startup();
    Bytes bad = numbered_report(4);
    bad.back() ^= 0xFF;
    Bytes long_payload(255, 0x00); // LEN 255: legal, but longer than the buffer
    std::fill_n(long_payload.begin(), 100, 0x96);
    const Bytes long_frame = test::compose(long_payload);
    Bytes script = hex("FF 00 03 AA BB 00 01 5A 87 DF"); // a stray 00 before a real frame
    const std::vector<Bytes> more = {
        numbered_report(1), hex("00 01 97 12 34"), // a made-up 0x97 frame
        numbered_report(2), bad,                   // a wrong CRC
        long_frame,         numbered_report(3)};   // too long, 00 in its tail
    for (const Bytes &part : more) {
        script.insert(script.end(), part.begin(), part.end());
    }
    session.send(script);
    const std::vector<std::string> expected = {"RECV [5] => 00 01 5A 87 DF ", present_line(1),
                                               present_line(2), present_line(3)};
    EXPECT_EQ(session.lines(expected.size()), expected);
    EXPECT_EQ(session.monitor.out().next(300), std::nullopt) << "nothing more";
}

TEST(Output, AClosedStandardOutputNeverReachesTheReader) {
    MonitorSession session([] { close(STDOUT_FILENO); });
    ASSERT_TRUE(session.reader);
    const Bytes wire = hex(STARTUP_WIRE);
    EXPECT_EQ(test::read_exactly(session.reader.get(), wire.size(), 5000), wire);
    EXPECT_EQ(test::read_exactly(session.reader.get(), 1, 500), Bytes{})
        << "the start-up frames and nothing else";
    EXPECT_TRUE(session.monitor.running());
}

TEST(Output, ANonBlockingStandardOutputLosesNoLine) {
    MonitorSession session([] { fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK); });
    ASSERT_TRUE(session.reader);
    constexpr int reports = 3000;
    Bytes script;
    for (int i = 0; i < reports; ++i) {
        const Bytes one = numbered_report(static_cast<std::uint8_t>(i));
        script.insert(script.end(), one.begin(), one.end());
    }
    session.send(script);
    // Let the pipe fill up before reading: the monitor must wait, not drop.
    const int out = session.monitor.out_fd();
    int waiting = 0;
    for (int tick = 0; tick < 1000 && waiting < 60000; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ioctl(out, FIONREAD, &waiting);
    }
    EXPECT_GE(waiting, 60000) << "the pipe never filled";
    // While the pipe stays full the monitor waits without using the
    // processor: a second of retrying at once would cost about a second.
    const double cpu_before = session.monitor.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.1) << "a busy wait";
    const auto lines = session.monitor.out().take(test::STARTUP_SEND_LINES.size() + reports, 10000);
    ASSERT_EQ(lines.size(), test::STARTUP_SEND_LINES.size() + reports);
    for (int i = 0; i < reports; ++i) {
        ASSERT_EQ(lines[test::STARTUP_SEND_LINES.size() + static_cast<std::size_t>(i)],
                  present_line(static_cast<std::uint8_t>(i)))
            << "report " << i;
    }
}

// ---- Keepalive ----

namespace {

// Makes every setsockopt of this process fail with EPERM.
void forbid_setsockopt() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, test::SECCOMP_ARCH.value_or(0), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(99);
    }
}

} // namespace

TEST(Keepalive, AConnectionWithoutItCountsAsFailed) {
    if (const auto reason = test::seccomp_unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const auto listener = test::Listener::open();
    harness::Child monitor = harness::Child::run([port = listener.port] {
        forbid_setsockopt();
        return tag_monitor("127.0.0.1", port);
    });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    ASSERT_EQ(harness::exit_code(status), 255);
    // It did connect, and closed the connection at once: nothing was sent.
    const Fd accepted = listener.accept(1000);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(test::reads_eof(accepted.get(), 1000));
}
