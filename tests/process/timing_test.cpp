// The monitor's waits in real time, as it is built: the reconnect pauses and
// the connect time-out. Each test runs in a network namespace of its own
// (private_loopback.sh): it watches the loopback's packets and sets the
// namespace's SYN retries.
#include "attempts.h"
#include "monitor.h"
#include "reconnect_script.h"
#include "support.h"

#include "clock.h"

#include <fstream>
#include <gtest/gtest.h>

using test::Answer;

TEST(ReconnectTiming, PausesDoubleAndAFrameResetsThem) {
    // Gaps of 1, 2, 4 and 8 s, each told from its neighbours by both bounds.
    test::play_reconnect_script(
        {
            {"refused after the first connection was lost", 1, Answer::refuse},
            {"refused again", 2, Answer::refuse},
            {"accepted, then closed with no frame", 4, Answer::close},
            {"no frame: the pause went on doubling", 8, Answer::frame_then_close},
            {"a frame came: back to 1 s", 1, Answer::refuse},
            {"and doubling again", 2, Answer::refuse},
        },
        600);
}

namespace {

// The namespace's SYN retries: an unanswered connect fails after about
// 2^(retries + 1) - 1 seconds. False when it can't be set.
bool set_syn_retries(int retries) {
    std::ofstream sysctl("/proc/sys/net/ipv4/tcp_syn_retries");
    sysctl << retries << '\n';
    sysctl.flush();
    return static_cast<bool>(sysctl);
}

struct Outcome {
    std::optional<int> status;
    long long ms;
    std::vector<std::string> lines;
};

// The monitor's first connect to port; its outcome within wait_ms.
Outcome first_connect(int port, int wait_ms) {
    const long long started = monotonic_ms();
    harness::Child monitor = harness::Child::run([port] { return tag_monitor("127.0.0.1", port); });
    Outcome outcome;
    outcome.status = monitor.wait(wait_ms);
    outcome.ms = monotonic_ms() - started;
    outcome.lines = monitor.out().rest(outcome.status ? 1000 : 0);
    return outcome;
}

} // namespace

TEST(ConnectTimeout, RefusedAtOnceUnansweredAsLongAsTheKernelTries) {
    // The monitor's own time-out is 5000 s: what ends an unanswered connect
    // is the kernel's SYN retries, 7 s with 2 of them here.
    if (!set_syn_retries(2)) {
        if (test::may_skip()) {
            GTEST_SKIP() << "tcp_syn_retries can't be set (run in a network namespace of its own)";
        }
        FAIL() << "tcp_syn_retries can't be set";
    }
    const std::vector<std::string> failed = {"CONNECT FAILED"};
    {
        SCOPED_TRACE("refused");
        const Outcome refused = first_connect(test::unused_port(), 10000);
        EXPECT_EQ(harness::exit_code(refused.status), 255);
        EXPECT_LT(refused.ms, 1000);
        EXPECT_EQ(refused.lines, failed);
    }
    {
        SCOPED_TRACE("unanswered, 2 SYN retries");
        const test::FullListener unanswered;
        const Outcome timed_out = first_connect(unanswered.listener.port, 20000);
        EXPECT_EQ(harness::exit_code(timed_out.status), 255);
        EXPECT_GE(timed_out.ms, 6500) << "given up before the kernel's retries ended";
        EXPECT_LE(timed_out.ms, 12000);
        EXPECT_EQ(timed_out.lines, failed);
    }
    {
        SCOPED_TRACE("unanswered, the default 6 SYN retries");
        ASSERT_TRUE(set_syn_retries(6));
        const test::FullListener unanswered;
        const Outcome waiting = first_connect(unanswered.listener.port, 9000);
        EXPECT_FALSE(waiting.status) << "still waiting well after 5 s";
        EXPECT_EQ(waiting.lines, std::vector<std::string>{});
    }
}
