// The built programs end to end: tag-monitor, whose reader address is fixed
// when it is built, against reader-sim on that address. Every test here uses
// the reader's port: CTest runs each in a network namespace of its own
// (private_loopback.sh), or one at a time where none can be made.
#include "support.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

using harness::Child;
using harness::Fd;

namespace {

const std::string PORT = std::to_string(READER_PORT);

const std::vector<std::string> &STARTUP = test::STARTUP_SEND_LINES;

// The simulator's answers to the start-up commands other than 0x97.
const std::vector<std::string> REPLIES = {
    "RECV [6] => 00 02 61 00 C6 2D ", "RECV [6] => 00 02 65 00 5E 2E ",
    "RECV [6] => 00 02 63 00 4A 2E ", "RECV [6] => 00 02 63 00 4A 2E ",
    "RECV [6] => 00 02 65 00 5E 2E ", "RECV [6] => 00 02 63 00 4A 2E ",
    "RECV [6] => 00 02 60 00 40 2E ",
};

// The first five reports of three tags with seed 1.
const std::vector<std::string> SEED_1_REPORTS = {
    "PRESENT => TID:F893A2EEFB32555E71C18690 EPC:910A2DEC89025CC1BEEB8DA1 RSSI:-32",
    "PRESENT => TID:85E7BB0F12278575491718DE EPC:C34D0BFF90150280E099EC6C RSSI:-9",
    "PRESENT => TID:7476CF8A4BAA5DC087B341D6 EPC:6775DC7701564F619AFCD44D RSSI:-12",
    "PRESENT => TID:F893A2EEFB32555E71C18690 EPC:910A2DEC89025CC1BEEB8DA1 RSSI:-26",
    "PRESENT => TID:85E7BB0F12278575491718DE EPC:C34D0BFF90150280E099EC6C RSSI:-10",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<std::string> first_reports(std::size_t n) {
    return {SEED_1_REPORTS.begin(), SEED_1_REPORTS.begin() + static_cast<long>(n)};
}

// The tests need the reader's address to be one reader-sim can listen on.
bool built_for_loopback() {
    return std::string(READER_HOST).rfind("127.", 0) == 0;
}

Child start_monitor(const std::vector<std::string> &arguments = {}, bool capture_stderr = false) {
    std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child::exec(argv, capture_stderr);
}

// reader-sim on the reader's address, once it listens. Fails the test with
// the simulator's own message when it can't, say because the port is taken.
std::optional<Child> start_sim(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {test::bin_dir() + "/reader-sim", "--bind", READER_HOST,
                                     "--port", PORT};
    argv.insert(argv.end(), options.begin(), options.end());
    Child sim = Child::exec(argv, true);
    const auto ready = sim.out().next(5000);
    if (!ready || ready->rfind("listening on", 0) != 0) {
        ADD_FAILURE() << "reader-sim did not start on port " << PORT
                      << " (held by another program?): "
                      << sim.err().next(1000).value_or("no message");
        return std::nullopt;
    }
    return sim;
}

std::vector<std::string> lines(Child &child, std::size_t count, int timeout_ms = 10000) {
    return child.out().take(count, timeout_ms);
}

// Keeps the reader's port from being listened on while held: nothing else can
// take it, and the monitor's connects are refused.
Fd hold_port() {
    return test::bound_socket(READER_PORT);
}

const std::vector<std::string> ONE_REPORT = {"--seed", "1", "--count", "1", "--rate", "0"};

// A monitor that had a good session with reader-sim, which has been stopped since.
Child monitor_that_lost_its_reader() {
    auto sim = start_sim(ONE_REPORT);
    Child monitor = start_monitor();
    if (sim) {
        const auto session = concat({STARTUP, REPLIES, first_reports(1)});
        EXPECT_EQ(lines(monitor, session.size()), session);
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->wait(5000));
        EXPECT_EQ(monitor.out().next(5000), "CONNECTION LOST");
    }
    return monitor;
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!built_for_loopback()) {
            GTEST_SKIP() << "tag-monitor is built for the reader at " << READER_HOST;
        }
    }
};

} // namespace

TEST_F(Program, ConnectFailedWhenNothingListens) {
    const Fd held = hold_port();
    ASSERT_TRUE(held) << "another program listens on port " << PORT << "; stop it to run this test";
    // Arguments are ignored.
    Child monitor = start_monitor({"--help", "127.0.0.1", "x"});
    EXPECT_EQ(monitor.out().rest(6000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(6000);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(harness::exit_code(status), 255);
}

TEST_F(Program, PrintsTheSimulatedReadersStream) {
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", "5", "--rate", "0"});
    ASSERT_TRUE(sim);
    Child monitor = start_monitor({}, true);
    const auto expected = concat({STARTUP, REPLIES, SEED_1_REPORTS});
    EXPECT_EQ(lines(monitor, expected.size()), expected);
    EXPECT_EQ(monitor.out().next(300), std::nullopt);
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.err().rest(5000), std::vector<std::string>{}) << "nothing on standard error";
    EXPECT_EQ(monitor.err().pending(), "");

    const auto log = sim->err().rest(300);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &line) {
                                return line.find(": command ") != std::string::npos;
                            }),
              8);
}

TEST_F(Program, FaultsThatLoseNoFrame) {
    // Bytes outside frames, stray zero lengths, slow bytes within the byte
    // wait and frames too long to keep all leave the transcript as it is
    // without them; reports with a wrong CRC are no reports and print nothing.
    const std::vector<std::vector<std::string>> faults = {
        {"--fault", "garbage"},
        {"--fault", "zero-length"},
        {"--fault", "drip=2"},
        {"--fault", "stall=300"},
        {"--fault", "oversize"},
        {"--fault", "bad-crc"},
        {"--fault", "garbage", "--fault", "zero-length", "--fault", "oversize", "--fault",
         "bad-crc"},
        // Stray 00 bytes in noise, legal frames too long for the buffer with
        // 00 in their tails, and reports cut by a pause over the byte wait:
        // each between the clean reports, which all come out. The cut is a
        // second over the 2 s byte wait: a monitor scheduled late on a busy
        // machine reads a part that came within its wait, and rightly prints
        // the report whole.
        {"--fault", "noise"},
        {"--fault", "long-frame"},
        {"--fault", "cut=3000"},
        {"--fault", "noise", "--fault", "long-frame", "--fault", "cut=3000", "--fault", "garbage",
         "--fault", "zero-length"},
    };
    for (const auto &fault : faults) {
        const bool bad_crc = std::find(fault.begin(), fault.end(), "bad-crc") != fault.end();
        const auto expected =
            bad_crc ? concat({STARTUP, REPLIES}) : concat({STARTUP, REPLIES, SEED_1_REPORTS});
        std::vector<std::string> options = {"--seed", "1", "--count", "5", "--rate", "0"};
        options.insert(options.end(), fault.begin(), fault.end());
        auto sim = start_sim(options);
        ASSERT_TRUE(sim);
        Child monitor = start_monitor();
        EXPECT_EQ(lines(monitor, expected.size()), expected) << fault.back();
        EXPECT_EQ(monitor.out().next(300), std::nullopt) << fault.back();
    }
}

TEST_F(Program, ASilentReaderGivesTheSendLinesOnly) {
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    Child monitor = start_monitor();
    EXPECT_EQ(lines(monitor, STARTUP.size()), STARTUP);
    EXPECT_EQ(monitor.out().next(2500), std::nullopt);
    EXPECT_TRUE(monitor.running());
}

TEST_F(Program, AStallLongerThanTheByteWaitLosesThatReportOnly) {
    // A second over the 2 s byte wait, for the same reason as the cuts above.
    auto sim = start_sim({"--seed", "1", "--count", "1", "--rate", "0", "--fault", "stall=3000"});
    ASSERT_TRUE(sim);
    Child monitor = start_monitor();
    const auto expected = concat({STARTUP, REPLIES});
    EXPECT_EQ(lines(monitor, expected.size()), expected);
    // The rest of the report arrives after the byte wait: no PRESENT line.
    EXPECT_EQ(monitor.out().next(5000), std::nullopt);
    EXPECT_TRUE(monitor.running());
}

TEST_F(Program, ReconnectsAfterTheReaderClosesTheConnection) {
    auto sim = start_sim({"--seed", "1", "--rate", "0", "--fault", "close-after=2"});
    ASSERT_TRUE(sim);
    Child monitor = start_monitor();
    const auto one_connection = concat({STARTUP, REPLIES, first_reports(2), {"CONNECTION LOST"}});
    EXPECT_EQ(lines(monitor, 2 * one_connection.size()), concat({one_connection, one_connection}));
}

TEST_F(Program, SurvivesAReaderThatResetsAtOnce) {
    // The first connection is a good one: a reset that races the very first
    // connect could rightly end the monitor with "CONNECT FAILED".
    Child monitor = monitor_that_lost_its_reader();

    auto resetting = start_sim({"--fault", "reset"});
    ASSERT_TRUE(resetting);
    // Attempts 1 and 3 s after the loss, then 4 s later: two in this window,
    // where a spinning monitor would make thousands.
    const auto seen = monitor.out().rest(4500);
    EXPECT_TRUE(monitor.running());
    for (const auto &line : seen) {
        EXPECT_TRUE(line == "CONNECTION LOST" || line.rfind("SEND [", 0) == 0) << line;
    }
    EXPECT_LT(monitor.cpu_seconds(), 0.5);
    resetting->signal(SIGTERM);
    const auto log = resetting->err().rest(5000);
    const auto resets = std::count_if(log.begin(), log.end(), [](const std::string &line) {
        return line.find(" reset") != std::string::npos;
    });
    EXPECT_GE(resets, 1);
    EXPECT_LE(resets, 3);
}

TEST_F(Program, ComesBackWhenTheReaderIsRestarted) {
    Child monitor = monitor_that_lost_its_reader();
    {
        // The reader stays away past two refused attempts (after 1 and 3 s).
        const Fd held = hold_port();
        EXPECT_EQ(monitor.out().next(3500), std::nullopt);
    }
    auto restarted = start_sim(ONE_REPORT);
    ASSERT_TRUE(restarted);
    const auto session = concat({STARTUP, REPLIES, first_reports(1)});
    EXPECT_EQ(lines(monitor, session.size(), 15000), session);
    EXPECT_LT(monitor.cpu_seconds(), 0.5);
}
