/*
 * Runs the TCP functions against real sockets: opening and bounded connects, writes, timed reads,
 * keepalive and the detection of a finished stream. Checks cover the return value, errno and what
 * a call leaves behind, such as descriptor flags, the signal mask or unused time. Peers are
 * loopback listeners or socket pairs held by owning Fd objects; a test that needs a closed
 * descriptor first releases the number from its owner and then closes it. Tests that give up
 * standard input or lower the descriptor limit do so in a child process, so the tests after them
 * are not affected.
 */
#include "support.h"
#include "tcp.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using harness::Fd;

namespace {

using test::loopback;

const sockaddr *as_sockaddr(const sockaddr_in &address) {
    return reinterpret_cast<const sockaddr *>(&address);
}

bool sigpipe_pending() {
    // Covers signals pending for this thread as well as for the whole process.
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

sigset_t current_mask() {
    sigset_t mask;
    // With a null new set the mask is only read, and the first argument has no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

bool same_mask(const sigset_t &a, const sigset_t &b) {
    // sigset_t has no comparison of its own, so membership is compared signal by signal. Numbers
    // start at 1, and NSIG is one past the highest.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&a, sig) != sigismember(&b, sig)) {
            return false;
        }
    }
    return true;
}

// A connected pair whose first end can no longer write: its writes fail with EPIPE.
std::pair<Fd, Fd> broken_pair() {
    auto pair = test::socket_pair();
    // The descriptor itself stays open, so a check for a closed descriptor passes and the failure
    // comes from the write.
    shutdown(pair.first.get(), SHUT_WR);
    return pair;
}

} // namespace

TEST(TcpOpen, ConnectsToAListenerAndLeavesTheSocketBlocking) {
    const auto listener = test::Listener::open();
    Fd fd(tcp_open("127.0.0.1", listener.port, 5));
    // 0 and -1 are both failures of tcp_open, so only a number above 0 is a connection.
    ASSERT_GT(fd.get(), 0);
    // A leftover O_NONBLOCK would make the caller's plain reads and writes fail with EAGAIN
    // instead of waiting.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(listener.accept(5000));
}

TEST(TcpOpen, FailuresGiveZeroWithTheCause) {
    struct Case {
        const char *name;
        const char *host;
        int port;
        int timeout_s;
        int expected_errno; // 0: any
    };
    // A connect to this listener gets no answer, so the time-out alone ends it. It must live until
    // the loop is done.
    test::FullListener full;
    const Case cases[] = {
        {"refused", "127.0.0.1", test::unused_port(), 5, ECONNREFUSED},
        {"unparsable host", "reader.local", 7086, 1, 0},
        {"time-out 0", "127.0.0.1", full.listener.port, 0, ETIMEDOUT},
        {"time-out 1", "127.0.0.1", full.listener.port, 1, ETIMEDOUT},
    };
    for (const auto &c : cases) {
        // Cleared so that a non-zero errno afterwards must come from this call.
        errno = 0;
        EXPECT_EQ(tcp_open(c.host, c.port, c.timeout_s), 0) << c.name;
        if (c.expected_errno != 0) {
            EXPECT_EQ(errno, c.expected_errno) << c.name;
        } else {
            EXPECT_NE(errno, 0) << c.name;
        }
    }
}

TEST(TcpOpen, UsesOnlyTheLow16BitsOfThePort) {
    const auto listener = test::Listener::open();
    // For a port of 40000 this passes 105536, whose low 16 bits are 40000 again.
    Fd fd(tcp_open("127.0.0.1", listener.port + 65536, 5));
    EXPECT_GT(fd.get(), 0);
}

TEST(TcpOpen, NeverReturnsDescriptorZeroAsAConnection) {
    const auto listener = test::Listener::open();
    // A child, because closing standard input here would take it from the whole test process.
    harness::Child child = harness::Child::run([&] {
        // A new descriptor gets the lowest free number, so the next socket would be 0, which
        // tcp_open's callers read as a failure.
        close(STDIN_FILENO);
        const int fd = tcp_open("127.0.0.1", listener.port, 5);
        // Checks too that descriptor 0 is closed again: a socket moved to a higher number must not
        // leave its first one open.
        return fd > 0 && fcntl(STDIN_FILENO, F_GETFD) == -1 ? 0 : 1;
    });
    const auto status = child.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::exit_code(status), 0);
}

TEST(TcpOpen, NoSocketGivesMinusOne) {
    harness::Child child = harness::Child::run([] {
        // Both limits go to 0, so no further descriptor can be opened. An unprivileged process
        // can't raise its hard limit again, hence the child.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        // Having no socket at all is -1, which sets it apart from the 0 of a failed connection.
        return tcp_open("127.0.0.1", 7086, 1) == -1 ? 0 : 1;
    });
    const auto status = child.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::exit_code(status), 0);
}

TEST(TcpConnectTimeout, ResultsAndFlagsRestored) {
    test::FullListener full;
    const auto refused = loopback(test::unused_port());
    const auto busy = loopback(full.listener.port);
    const auto listener = test::Listener::open();
    const auto open = loopback(listener.port);
    struct Case {
        const char *name;
        const sockaddr_in *address;
        timeval timeout;
        // Passes a null pointer in place of the time, which means waiting without a limit.
        bool no_limit;
        int result;
        int expected_errno;
    };
    // An expired wait returns 1 and other failures -1, so a caller can tell them apart without
    // errno. The expiring case waits 100000 microseconds, a tenth of a second.
    const Case cases[] = {
        {"connected, no limit", &open, {}, true, 0, 0},
        {"connected", &open, {2, 0}, false, 0, 0},
        {"refused", &refused, {2, 0}, false, -1, ECONNREFUSED},
        {"expired", &busy, {0, 100000}, false, 1, ETIMEDOUT},
        {"negative time", &busy, {-1, 0}, false, -1, EINVAL},
    };
    for (const auto &c : cases) {
        Fd fd(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        const int flags = fcntl(fd.get(), F_GETFL);
        // A copy, since the call writes the remaining time back and the table is const.
        timeval timeout = c.timeout;
        errno = 0;
        EXPECT_EQ(
            tcp_connect_timeout(fd.get(), as_sockaddr(*c.address), c.no_limit ? nullptr : &timeout),
            c.result)
            << c.name;
        if (c.expected_errno != 0) {
            EXPECT_EQ(errno, c.expected_errno) << c.name;
        }
        // Must hold for each outcome, the failed and expired connects included.
        EXPECT_EQ(fcntl(fd.get(), F_GETFL), flags) << c.name;
    }
}

TEST(TcpConnectTimeout, LeavesTheUnusedTimeInTheTimeval) {
    const auto listener = test::Listener::open();
    const auto address = loopback(listener.port);
    Fd fd(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    timeval timeout{30, 0};
    ASSERT_EQ(tcp_connect_timeout(fd.get(), as_sockaddr(address), &timeout), 0);
    // A loopback connect takes next to nothing of the 30 s; the bound leaves 10 s for a slow
    // machine. The upper bound shows that time is not added.
    EXPECT_GT(timeout.tv_sec, 20);
    EXPECT_LE(timeout.tv_sec, 30);
}

TEST(TcpConnected, ReportsAnUnreadConnectErrorOnce) {
    // Being non-blocking, the connect returns before the refusal is known, and the error then
    // waits in the socket to be picked up.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP));
    const auto address = loopback(test::unused_port());
    ASSERT_EQ(connect(fd.get(), as_sockaddr(address), sizeof address), -1);
    pollfd p{fd.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_FALSE(tcp_connected(fd.get()));
    // Reading the socket's error also clears it, so the second call finds none and says true
    // though nothing is connected. A caller must act on the first answer.
    EXPECT_TRUE(tcp_connected(fd.get()));
}

TEST(FdCheck, TellsOpenFromClosed) {
    auto [a, b] = test::socket_pair();
    EXPECT_EQ(fd_check(a.get()), 1);
    // Released first, or the owner would close the same number again at the end of the test, when
    // it may belong to another descriptor.
    const int number = a.release();
    close(number);
    EXPECT_EQ(fd_check(number), 0);
    EXPECT_EQ(fd_check(-1), 0);
}

TEST(TcpWrite, WritesAndReturnsTheCount) {
    auto [a, b] = test::socket_pair();
    const test::Bytes frame = test::hex("00 01 61 07 46");
    EXPECT_EQ(tcp_write(a.get(), frame.data(), frame.size()), 5);
    EXPECT_EQ(test::read_exactly(b.get(), 5, 1000), frame);
}

TEST(TcpWrite, ClosedDescriptorWritesNothingAndLeavesTheMaskAlone) {
    auto [a, b] = test::socket_pair();
    const int number = a.release();
    close(number);
    const sigset_t before = current_mask();
    errno = 0;
    // A closed descriptor gives 0 with EBADF, while a write that fails gives -1, as in the next
    // test.
    EXPECT_EQ(tcp_write(number, "x", 1), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(same_mask(before, current_mask()));
}

TEST(TcpWrite, BrokenConnectionGivesEpipeWithoutASignal) {
    // SIGPIPE keeps its default action here: were it delivered, the test
    // process would end.
    signal(SIGPIPE, SIG_DFL);
    auto [a, b] = broken_pair();
    const sigset_t before = current_mask();
    errno = 0;
    EXPECT_EQ(tcp_write(a.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    // The failed write raises SIGPIPE. Blocked and left pending, it would strike as soon as the
    // old mask came back, so the call must take it off first.
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_TRUE(same_mask(before, current_mask()));
}

TEST(TcpWrite, LeavesASigpipePendingFromBeforeTheCall) {
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    sigset_t before;
    // Blocked before it is sent, so the signal stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &sigpipe_only, &before);
    pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());

    auto [a, b] = broken_pair();
    EXPECT_EQ(tcp_write(a.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    // A standard signal is not queued: the one from the write merges with the one already pending.
    // Removing it would lose the caller's own signal.
    EXPECT_TRUE(sigpipe_pending());

    const timespec no_wait{0, 0};
    // Takes the signal off before the mask is restored, otherwise unblocking it would deliver it.
    // The zero time keeps the call from waiting if nothing is pending.
    sigtimedwait(&sigpipe_only, nullptr, &no_wait);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(TimedRead, WaitsAtMostTheWaitAndReadsWhatIsThere) {
    auto [a, b] = test::socket_pair();
    char buffer[8] = {};
    EXPECT_EQ(recv_to(a.get(), buffer, sizeof buffer, 50), 0) << "expired wait";
    EXPECT_EQ(recv_to(a.get(), buffer, sizeof buffer, 0), 0) << "poll";
    EXPECT_EQ(buffer[0], 0);

    ASSERT_TRUE(test::write_all(b.get(), test::hex("41 42 43")));
    errno = 0;
    // Unlike poll, where a negative time waits for ever, a negative wait is refused even though
    // three bytes are ready.
    EXPECT_EQ(recv_to(a.get(), buffer, sizeof buffer, -1), 0) << "negative wait reads nothing";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(recv_to(a.get(), buffer, 1, 0), 1);
    EXPECT_EQ(buffer[0], 'A');
    // The wait is for the first bytes, not for a full buffer: 2 of the 8 asked for are returned at
    // once.
    EXPECT_EQ(read_to(a.get(), buffer, sizeof buffer, 1000), 2) << "fewer bytes than asked";
    EXPECT_EQ(std::string(buffer, 2), "BC");

    b.reset();
    // The same 0 as an expired wait; tcp_stream_ended tells the two apart.
    EXPECT_EQ(recv_to(a.get(), buffer, sizeof buffer, 1000), 0) << "end of stream";
}

// "At once" is checked against a wait far longer than any pause a loaded
// machine makes: a call that waited instead would be caught.
constexpr int LONG_WAIT_MS = 60000;
// Far below the 60 s wait and far above the pause of a busy machine.
constexpr auto AT_ONCE = std::chrono::seconds(10);

TEST(TimedRead, WhatIsAlreadyThereComesWithoutTheWait) {
    const auto listener = test::Listener::open();
    struct Case {
        const char *name;
        void (*peer)(Fd &);
        ssize_t result;
        int expected_errno; // EDOM: as it was before the call
        std::uint8_t byte;
    };
    const Case cases[] = {
        {"a byte waiting",
         [](Fd &peer) { ASSERT_TRUE(test::write_all(peer.get(), test::hex("5A"))); }, 1, EDOM,
         0x5A},
        {"end of the stream", [](Fd &peer) { peer.reset(); }, 0, EDOM, 0},
        {"reset",
         [](Fd &peer) {
             // Lingering for 0 seconds makes the close send a reset instead of an orderly end.
             const linger abort{1, 0};
             setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             peer.reset();
         },
         -1, ECONNRESET, 0},
    };
    for (const Case &c : cases) {
        // Each case ruins its connection, so each needs a new one.
        Fd fd(tcp_open("127.0.0.1", listener.port, 5));
        Fd peer = listener.accept(5000);
        ASSERT_TRUE(peer) << c.name;
        c.peer(peer);
        pollfd p{fd.get(), POLLIN, 0};
        // Waits until the peer's action has reached this side, so that the time taken below is the
        // call's own.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name;
        std::uint8_t byte = 0;
        const auto started = std::chrono::steady_clock::now();
        errno = EDOM;
        EXPECT_EQ(recv_to(fd.get(), &byte, 1, LONG_WAIT_MS), c.result) << c.name;
        EXPECT_EQ(errno, c.expected_errno) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, AT_ONCE) << c.name;
        EXPECT_EQ(byte, c.byte) << c.name;
    }
}

TEST(TimedRead, NothingThereLeavesErrnoAsItWas) {
    auto [a, b] = test::socket_pair();
    char byte = 0;
    for (const int wait_ms : {0, 20}) {
        // A marker value: still finding it after a return of 0 rules out a signal or a closed
        // descriptor, which set EINTR or EBADF.
        errno = EDOM;
        EXPECT_EQ(recv_to(a.get(), &byte, 1, wait_ms), 0) << wait_ms;
        EXPECT_EQ(errno, EDOM) << wait_ms;
    }
    ASSERT_TRUE(test::write_all(b.get(), test::hex("07")));
    EXPECT_EQ(recv_to(a.get(), &byte, 1, 0), 1) << "a wait of 0 takes what is there";
    EXPECT_EQ(byte, 7);
}

TEST(TimedRead, AClosedDescriptorGivesZeroWithEbadf) {
    auto [a, b] = test::socket_pair();
    const int number = a.release();
    close(number);
    char byte = 0;
    // With the long wait, a call that did not notice the closed descriptor would hang for a
    // minute.
    for (const int wait_ms : {0, LONG_WAIT_MS}) {
        errno = 0;
        EXPECT_EQ(recv_to(number, &byte, 1, wait_ms), 0) << wait_ms;
        EXPECT_EQ(errno, EBADF) << wait_ms;
    }
}

TEST(TimedRead, ASignalDuringTheWaitEndsItAtOnceWithNothingRead) {
    struct sigaction action {};
    // It does nothing but has to be there: by default SIGUSR1 ends the process, and an ignored
    // signal would not interrupt the wait.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    auto [a, b] = test::socket_pair();
    // The signal repeats until the call returns, so one that comes before the
    // wait has begun does not leave the call waiting for the whole wait.
    std::atomic<bool> returned{false};
    // Taken here, because inside the lambda pthread_self would name the signalling thread.
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        while (!returned) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The flag picks recv or read; both must give up the wait in the same way.
    for (const bool use_recv : {true, false}) {
        char byte = 0;
        errno = 0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(readrecv_to(a.get(), &byte, 1, LONG_WAIT_MS, use_recv), 0) << use_recv;
        EXPECT_EQ(errno, EINTR) << use_recv;
        EXPECT_LT(std::chrono::steady_clock::now() - started, AT_ONCE) << use_recv;
    }
    returned = true;
    // The thread must have ended before the old action returns, or a late SIGUSR1 would meet that
    // action instead of the empty handler.
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(test::write_all(b.get(), test::hex("2A")));
    char byte = 0;
    EXPECT_EQ(recv_to(a.get(), &byte, 1, 1000), 1) << "the stream is intact";
    EXPECT_EQ(byte, 0x2A);
}

TEST(TimedRead, AFailedReadGivesMinusOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Fd in(fds[0]), out(fds[1]);
    ASSERT_EQ(write(out.get(), "x", 1), 1);
    char byte = 0;
    errno = 0;
    // The pipe has a byte ready, so the wait succeeds and it is the recv that fails, as a pipe is
    // no socket. The byte stays for the read below.
    EXPECT_EQ(recv_to(in.get(), &byte, 1, 1000), -1) << "recv on a pipe";
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(read_to(in.get(), &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 'x');
}

// The soft descriptor limit is raised to the hard one first; a machine whose
// hard limit is still too low skips the test, except under CI=true, where it
// fails (CI runs as root, whose hard limit is far higher).
TEST(TimedRead, DescriptorsAboveTheSelectLimitWork) {
    // Above 1024, the usual size of an fd_set, so a wait built on select could not handle it.
    constexpr rlim_t HIGH_FD = 1500;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= HIGH_FD && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // The limit is one more than the highest number allowed, so it must exceed 1500 for descriptor
    // 1500 to exist.
    if (limit.rlim_cur <= HIGH_FD) {
        const std::string why = "descriptor limit " + std::to_string(limit.rlim_cur) + " (hard " +
                                std::to_string(limit.rlim_max) + ") not above 1500";
        const char *ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            // FAIL returns from the test, so the skip below is not reached.
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    auto [a, b] = test::socket_pair();
    // F_DUPFD gives the lowest free number from HIGH_FD up, so few descriptors need to be open.
    Fd high(fcntl(a.get(), F_DUPFD, static_cast<int>(HIGH_FD)));
    ASSERT_TRUE(high) << std::strerror(errno);
    ASSERT_GE(high.get(), static_cast<int>(HIGH_FD));
    ASSERT_TRUE(test::write_all(b.get(), test::hex("07")));
    std::uint8_t byte = 0;
    EXPECT_EQ(recv_to(high.get(), &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 7);
}

TEST(TcpFlush, IsNotForSockets) {
    auto [a, b] = test::socket_pair();
    errno = 0;
    EXPECT_EQ(tcp_flush(a.get()), -1);
    // ENOTTY is what a terminal call answers for something that is not a terminal.
    EXPECT_EQ(errno, ENOTTY);
}

TEST(TcpKeepalive, SetsTheProbeTimes) {
    const auto listener = test::Listener::open();
    Fd fd(tcp_open("127.0.0.1", listener.port, 5));
    // The arguments are idle time, interval and count: a peer that vanishes silently is noticed
    // after about 10 + 3 * 5 = 25 s.
    ASSERT_EQ(tcp_keepalive(fd.get(), 10, 5, 3), 0);
    const auto option = [&](int level, int name) {
        return test::socket_option(fd.get(), level, name);
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    auto [a, b] = test::socket_pair();
    EXPECT_EQ(tcp_keepalive(a.get(), 10, 5, 3), -1) << "not a TCP socket";
}

TEST(TcpStreamEnded, TellsALostPeerFromASilentOne) {
    const auto listener = test::Listener::open();
    // Opens and accepts one connection at a time, so the two ends returned belong together.
    const auto connected = [&] {
        Fd fd(tcp_open("127.0.0.1", listener.port, 5));
        return std::pair{std::move(fd), listener.accept(5000)};
    };

    auto [silent, silent_peer] = connected();
    EXPECT_EQ(tcp_stream_ended(silent.get()), 0) << "silent";

    auto [waiting, waiting_peer] = connected();
    ASSERT_TRUE(test::write_all(waiting_peer.get(), test::hex("00")));
    waiting_peer.reset();
    pollfd p{waiting.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Must not report the end while data is unread, or a caller would drop the peer's last bytes.
    EXPECT_EQ(tcp_stream_ended(waiting.get()), 0) << "a byte before the end is still to be read";
    std::uint8_t byte = 0xFF;
    EXPECT_EQ(recv_to(waiting.get(), &byte, 1, 1000), 1);
    EXPECT_EQ(tcp_stream_ended(waiting.get()), 1) << "closed";

    auto [reset, reset_peer] = connected();
    const linger abort{1, 0};
    setsockopt(reset_peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    reset_peer.reset();
    ASSERT_EQ(poll(std::array{pollfd{reset.get(), POLLIN, 0}}.data(), 1, 5000), 1);
    EXPECT_EQ(tcp_stream_ended(reset.get()), 1) << "reset";
    // A socket hands out its reset error only once, so a check resting on that error alone would
    // change its answer on the second call.
    EXPECT_EQ(tcp_stream_ended(reset.get()), 1) << "and stays so";
}
