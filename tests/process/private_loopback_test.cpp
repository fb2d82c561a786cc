// The launcher of the end-to-end tests, tests/private_loopback.sh: a command
// gets a loopback of its own, so a port held on the machine is free for it;
// where no namespace can be made, it runs on the machine's loopback, one
// command holding the lock at a time.
#include "support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::Child;
using harness::Fd;

namespace {

const std::string FALLBACK_NOTE = "private_loopback.sh: no network namespace of its own";

// A folder of the test's own, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "loopback.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The launcher with `environment` (NAME=VALUE words) set, running `command`.
Child launch(const TempDir &dir, const std::vector<std::string> &environment,
             const std::vector<std::string> &command) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(PRIVATE_LOOPBACK);
    argv.push_back((dir.path() / "lock").string());
    argv.insert(argv.end(), command.begin(), command.end());
    return Child::exec(argv, true);
}

std::vector<std::string> reader_sim_on(int port) {
    return {test::bin_dir() + "/reader-sim",
            "--bind",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--fault",
            "silent"};
}

std::string own_network_namespace() {
    return std::filesystem::read_symlink("/proc/self/ns/net").string();
}

// The ways of asking for, or ending up with, the machine's loopback.
struct Fallback {
    const char *name;
    std::vector<std::string> environment;
};

// An unshare that fails as it does where the kernel or a container refuses
// namespaces, found first on PATH.
std::string path_with_refusing_unshare(const TempDir &dir) {
    const auto unshare = dir.path() / "unshare";
    {
        std::FILE *script = std::fopen(unshare.c_str(), "w");
        if (script == nullptr) {
            ADD_FAILURE() << "fopen " << unshare;
            return "";
        }
        std::fputs("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\n"
                   "exit 1\n",
                   script);
        std::fclose(script);
    }
    std::filesystem::permissions(unshare, std::filesystem::perms::owner_all);
    const char *path = std::getenv("PATH");
    return "PATH=" + dir.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

} // namespace

TEST(PrivateLoopback, TheCommandListensOnAPortHeldOnTheMachine) {
    const TempDir dir;
    const test::Listener held = test::Listener::open();
    Child sim = launch(dir, {}, reader_sim_on(held.port));
    const auto ready = sim.out().next(10000);
    if (!ready) {
        const auto err = sim.err().rest(2000);
        if (!err.empty() && err.front().rfind(FALLBACK_NOTE, 0) == 0) {
            GTEST_SKIP() << err.front();
        }
        FAIL() << "reader-sim did not start: " << (err.empty() ? "no message" : err.back());
    }
    EXPECT_EQ(*ready, "listening on 127.0.0.1:" + std::to_string(held.port));

    Child netns = launch(dir, {}, {"/bin/readlink", "/proc/self/ns/net"});
    const auto seen = netns.out().next(10000);
    ASSERT_TRUE(seen);
    EXPECT_NE(*seen, own_network_namespace());
}

TEST(PrivateLoopback, ExitStatusIsTheCommands) {
    const TempDir dir;
    for (const int status : {0, 3, 255}) {
        Child child = launch(dir, {}, {"/bin/sh", "-c", "exit " + std::to_string(status)});
        const auto ended = child.wait(10000);
        ASSERT_TRUE(ended);
        EXPECT_EQ(harness::exit_code(ended), status);
    }
}

TEST(PrivateLoopback, FallsBackToTheMachinesLoopbackOneAtATime) {
    const TempDir dir;
    const std::vector<Fallback> fallbacks = {
        {"asked for", {"TAG_MONITOR_PRIVATE_LOOPBACK=0"}},
        {"no namespace", {path_with_refusing_unshare(dir)}},
    };
    for (const auto &fallback : fallbacks) {
        SCOPED_TRACE(fallback.name);
        // On the machine's loopback, the port held here is taken.
        {
            const test::Listener held = test::Listener::open();
            Child sim = launch(dir, fallback.environment, reader_sim_on(held.port));
            const auto err = sim.err().rest(10000);
            ASSERT_EQ(err.size(), 2u);
            EXPECT_EQ(err[0].rfind(FALLBACK_NOTE, 0), 0u) << err[0];
            EXPECT_NE(err[1].find("Address already in use"), std::string::npos) << err[1];
            const auto status = sim.wait(5000);
            ASSERT_TRUE(status);
            EXPECT_GT(harness::exit_code(status), 0) << "a failure";
        }
        // In the machine's network, and only once the lock is free.
        Fd lock(open((dir.path() / "lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(lock);
        ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
        Child netns = launch(dir, fallback.environment, {"/bin/readlink", "/proc/self/ns/net"});
        EXPECT_EQ(netns.out().next(500), std::nullopt) << "ran while the lock was held";
        lock.reset();
        EXPECT_EQ(netns.out().next(10000), own_network_namespace());
    }
}
