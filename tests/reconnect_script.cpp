/*
 * Plays a script of refusals and closes to a monitor run as a child, and checks how long it pauses
 * before each new connect. The attempts are seen as packets, so a refused one, which the listener
 * can't accept, is timed too. One time is carried from step to step: the close of an accepted
 * connection or the moment of a refused attempt, from which the next gap is measured. The listener
 * has to be put in the state for the next attempt before the monitor's pause runs out.
 */
#include "reconnect_script.h"

#include "clock.h"
#include "waits.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace test {

namespace {

const Bytes REPLY = hex("00 02 61 00 C6 2D");
// The seven start-up commands of 5, 8, 8, 8, 9, 9 and 6 bytes, then the 11 bytes that start the
// reports.
constexpr std::size_t STARTUP_BYTES = 64;

// The listener as the next attempt must find it: listening, or refusing.
struct ScriptedListener {
    Listener listener = Listener::open();
    bool listening = true;

    // Acts on a change only: two refusals in a row stop the listener once.
    void prepare_for(Answer next) {
        const bool want = next != Answer::refuse;
        if (want && !listening) {
            listener.resume();
        } else if (!want && listening) {
            listener.stop();
        }
        listening = want;
    }
};

// Accepts the attempt, reads the start-up commands, answers as told, makes
// the listener ready for the next attempt and closes. Returns the time of
// the close.
long long answer(ScriptedListener &scripted, Child &monitor, Answer how, Answer next) {
    Fd reader = scripted.listener.accept(5000);
    EXPECT_TRUE(reader) << "the attempt was not accepted";
    // Everything sent is read first, since closing a socket with unread bytes would send a reset.
    EXPECT_EQ(read_exactly(reader.get(), STARTUP_BYTES, 5000).size(), STARTUP_BYTES);
    for (const auto &line : STARTUP_SEND_LINES) {
        EXPECT_EQ(monitor.out().next(5000), line);
    }
    if (how == Answer::frame_then_close) {
        EXPECT_TRUE(write_all(reader.get(), REPLY));
        EXPECT_EQ(monitor.out().next(5000), "RECV [6] => " + dump(REPLY));
    }
    // Done before the close, which is what sets off the monitor's next attempt. The time is also
    // taken first, so the measured gap can't come out shorter than the real one.
    scripted.prepare_for(next);
    const long long closed = monotonic_ms();
    reader.reset();
    EXPECT_EQ(monitor.out().next(5000), "CONNECTION LOST");
    return closed;
}

} // namespace

// steps must not be empty: its first answer is read before the loop.
void play_reconnect_script(const std::vector<ReconnectStep> &steps, int slack_ms) {
    ScriptedListener scripted;
    ConnectAttempts attempts(scripted.listener.port);
    if (!attempts.ok()) {
        if (may_skip()) {
            GTEST_SKIP() << "no packet socket (run in a network namespace of its own)";
        }
        FAIL() << "no packet socket: " << strerror(errno);
    }
    Child monitor = Child::run([port = scripted.listener.port, fd = scripted.listener.fd.get()] {
        // The child inherits the listening socket; its copy, left open, could outlive the test's
        // own.
        close(fd);
        return tag_monitor("127.0.0.1", port);
    });
    ASSERT_TRUE(attempts.next(5000)) << "no first attempt";
    long long since = answer(scripted, monitor, Answer::close, steps.front().answer);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const ReconnectStep &step = steps[i];
        SCOPED_TRACE(step.what);
        const Answer next = i + 1 < steps.size() ? steps[i + 1].answer : Answer::refuse;
        const long long pause_ms = static_cast<long long>(step.pause_s) * monitor_second_ms;
        // A pause of 4 at 50 ms a second is 200 ms: the gap may be 180 to 220 ms, plus slack_ms at
        // the top.
        const long long upper = pause_ms + pause_ms / 10 + slack_ms;
        // Waits 5 s past the bound, so that a late attempt is reported with its gap and not as
        // missing.
        const auto at = attempts.next(static_cast<int>(upper + 5000));
        ASSERT_TRUE(at) << "no attempt";
        const long long gap = *at - since;
        EXPECT_GE(gap, pause_ms - 20) << "attempt " << i + 1 << " came early";
        EXPECT_LE(gap, upper) << "attempt " << i + 1 << " came late";
        if (step.answer == Answer::refuse) {
            scripted.prepare_for(next);
            // Nothing was accepted, so there is no close to count from: the next pause runs from
            // this attempt.
            since = *at;
        } else {
            since = answer(scripted, monitor, step.answer, next);
        }
    }
    EXPECT_TRUE(monitor.running());
}

} // namespace test
