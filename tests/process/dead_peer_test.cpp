// A reader that stops answering, with its packets dropped by nft: the
// monitor notices it within 40 s whether the reader went after the start-up
// or before it acknowledged the start-up commands, and an unanswered first
// connect waits until the kernel's SYN retries end it, about two minutes.
// Slow (about two minutes and a half, the three at once): run by CI beside
// the soak, not by ctest. It makes a network namespace of its own and runs in
// nothing else, since it changes the firewall.
#include "monitor.h"
#include "steps.h"
#include "support.h"

#include "clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool write_text(const char *path, const std::string &text) {
    const harness::Fd fd(open(path, O_WRONLY | O_CLOEXEC));
    return fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Runs the command (found on PATH) and tells whether it succeeded.
bool run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// nft with the words of command as its arguments.
bool nft(const std::string &command) {
    std::vector<std::string> argv = {"nft"};
    std::istringstream words(command);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return run(argv);
}

// A network namespace of this process's own with its loopback up: directly
// as root, through a user namespace otherwise.
bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
            !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    return run({"ip", "link", "set", "lo", "up"});
}

std::string port_rule(const std::string &match) {
    return "add rule inet dead_peer input " + match + " drop";
}

struct Scenario {
    const char *name;
    std::vector<std::string> rules_before_connect;
    std::vector<std::string> rules_after_startup;
    std::string last_line;
    int min_s;
    int max_s;
};

} // namespace

TEST(DeadPeer, NoticedInBothWindowsAndTheConnectWaitsForTheKernel) {
    test::Steps step;
    step("a firewall table of the test's own, and three readers' ports");
    ASSERT_TRUE(nft("add table inet dead_peer"));
    ASSERT_TRUE(nft("add chain inet dead_peer input { type filter hook input priority 0 ; }"));
    test::Listener after_startup = test::Listener::open();
    test::Listener before_ack = test::Listener::open();
    const int unanswered = test::unused_port();
    const auto after = std::to_string(after_startup.port);
    const auto before = std::to_string(before_ack.port);
    const std::vector<Scenario> scenarios = {
        // Keepalive: 10 s of silence, then 3 probes 5 s apart.
        {"the reader gone after the start-up",
         {},
         {port_rule("tcp sport " + after), port_rule("tcp dport " + after)},
         "CONNECTION LOST",
         15,
         40},
        // Only the SYN-ACK comes back: the start-up commands are never
        // acknowledged, and keepalive does not probe; the user time-out ends it.
        {"the reader gone before it acknowledged the start-up",
         {port_rule("tcp sport " + before + " tcp flags ! syn")},
         {},
         "CONNECTION LOST",
         15,
         40},
        // tcp_syn_retries 6: 1 + 2 + 4 + 8 + 16 + 32 + 64 s.
        {"no answer to the first connect",
         {port_rule("tcp dport " + std::to_string(unanswered))},
         {},
         "CONNECT FAILED",
         100,
         160},
    };
    const int ports[] = {after_startup.port, before_ack.port, unanswered};
    std::vector<harness::Child> monitors;
    std::vector<harness::Fd> readers;
    step("a monitor for each reader, behind the rules it meets from the start");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        for (const auto &rule : scenarios[i].rules_before_connect) {
            ASSERT_TRUE(nft(rule));
        }
        monitors.push_back(harness::Child::run([port = ports[i]] {
            return tag_monitor("127.0.0.1", port);
        }));
    }
    step("the start-up on the first two; then the first reader falls silent");
    // The start-up goes out on the first two; then the first one's reader
    // stops answering altogether.
    harness::Fd first = after_startup.accept(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(monitors[0].out().take(8, 5000), test::STARTUP_SEND_LINES);
    EXPECT_EQ(test::read_exactly(first.get(), 64, 5000).size(), 64u);
    const harness::Fd second = before_ack.accept(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(monitors[1].out().take(8, 5000), test::STARTUP_SEND_LINES);
    const long long started = monotonic_ms();
    for (const auto &rule : scenarios[0].rules_after_startup) {
        ASSERT_TRUE(nft(rule));
    }

    step("each monitor gives up in its window");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario &s = scenarios[i];
        SCOPED_TRACE(s.name);
        const long long deadline = started + s.max_s * 1000LL + 5000;
        const auto line = monitors[i].out().next(static_cast<int>(deadline - monotonic_ms()));
        const long long took = monotonic_ms() - started;
        EXPECT_EQ(line.value_or("<nothing>"), s.last_line);
        EXPECT_GE(took, s.min_s * 1000LL);
        EXPECT_LE(took, s.max_s * 1000LL);
        std::printf("%s: %s after %.1f s\n", s.name, line.value_or("<nothing>").c_str(),
                    static_cast<double>(took) / 1000);
    }
    EXPECT_EQ(harness::exit_code(monitors[2].wait(5000)), 255);
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!enter_private_network()) {
        std::fprintf(stderr, "dead_peer_test: no network namespace of its own: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
