// reader-sim as a process (sim/main.cpp, sim/server.cpp, sim/signals.cpp,
// sim/log.cpp): listening, one client at a time, stopping on a signal in
// every state, serving on through failures, its descriptors and its log.
#include "seccomp_filter.h"
#include "sim_client.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace simtest;

// ---- The process ----

TEST(SimProcess, PortInUseIsAnErrorWithStatusOne) {
    const test::Listener taken = test::Listener::open();
    const std::string port = std::to_string(taken.port);
    harness::Child child = harness::Child::exec({program(), "--bind", "127.0.0.1", "--port", port}, true);
    const auto err = child.err().rest(EXIT_MS);
    const auto status = child.wait(EXIT_MS);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::exit_code(status), 1) << *status;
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
            const harness::Fd fd = start_session(sim);
            ASSERT_TRUE(fd);
            const Bytes expected = Model(1, 3).session(2);
            ASSERT_EQ(test::read_exactly(fd.get(), expected.size(), REPLY_MS).size(),
                      expected.size());
        }
        // Still connected when the signal comes.
        const harness::Fd fd = sim.connect();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        ASSERT_EQ(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS).size(), REPLY_BYTES);
        sim.child().signal(sig);
        const auto lines = sim.log_until("connections,", EXIT_MS);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "reader-sim: 2 connections, 9 commands received, 10 frames sent");
        const auto status = sim.child().wait(EXIT_MS);
        ASSERT_TRUE(status);
        EXPECT_EQ(harness::exit_code(status), 0) << *status;
    }
}

TEST(SimProcess, ServesOneClientAtATime) {
    Sim sim({});
    ASSERT_GT(sim.port(), 0);
    harness::Fd first = sim.connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::write_all(first.get(), hex(STARTUP[0].command)));
    ASSERT_EQ(test::read_exactly(first.get(), REPLY_BYTES, REPLY_MS).size(), REPLY_BYTES);
    const harness::Fd second = sim.connect();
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
        harness::Fd fd = sim.connect();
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
    const harness::Fd fd = sim.connect();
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
std::pair<harness::Fd, harness::Fd> full_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return {};
    }
    harness::Fd read_end(fds[0]), write_end(fds[1]);
    const std::vector<char> chunk(4096, 'x');
    while (write(write_end.get(), chunk.data(), chunk.size()) > 0) {
    }
    fcntl(write_end.get(), F_SETFL, 0);
    return {std::move(read_end), std::move(write_end)};
}

// A blocking pipe that nobody reads, empty: it fills as the log is written.
std::pair<harness::Fd, harness::Fd> unread_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    return {harness::Fd(fds[0]), harness::Fd(fds[1])};
}

// reader-sim with its standard output read by the test and its log sent
// nowhere, into a file nobody reads, or into a full pipe that nobody reads.
class QuietSim {
  public:
    QuietSim(const std::vector<std::string> &args, LogTo log)
        : log_(log == LogTo::stuck_pipe    ? full_pipe()
               : log == LogTo::unread_pipe ? unread_pipe()
                                           : std::pair<harness::Fd, harness::Fd>{}),
          child_(harness::Child::run([&] {
              const bool piped = log == LogTo::stuck_pipe || log == LogTo::unread_pipe;
              const int fd = piped ? log_.second.get() : open_log(log);
              dup2(fd, STDERR_FILENO);
              return exec_argv(sim_argv(args));
          })) {
        log_.second.reset();
        port_ = listening_port(child_);
    }

    int port() const { return port_; }
    harness::Child &child() { return child_; }
    harness::Fd connect() const { return connect_to(port_); }

  private:
    std::pair<harness::Fd, harness::Fd> log_;
    harness::Child child_;
    int port_ = 0;
};

// Signals the child and waits for it to end. Its wait status, or nullopt
// when it did not end within STOP_MS.
std::optional<int> stop(harness::Child &child, int sig) {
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

enum class State { idle, serving, flooded, log_stuck, log_filled_by_commands };

// Brings the simulator into the state a stop is tried in: client and flood
// are kept by the caller for as long as the state must last.
void bring_into(State state, QuietSim &sim, harness::Fd &client, std::optional<Flood> &flood) {
    switch (state) {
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
}

TEST(SimStop, WithinTheBoundInEveryState) {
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
        harness::Fd client;
        std::optional<Flood> flood;
        ASSERT_NO_FATAL_FAILURE(bring_into(c.state, sim, client, flood));
        const auto status = stop(sim.child(), c.sig);
        EXPECT_EQ(harness::exit_code(status), 0) << (status ? *status : -1);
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

    const harness::Fd waiting = sim.connect();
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
    EXPECT_EQ(harness::exit_code(stop(sim.child(), SIGTERM)), 0);
}

TEST(SimAccept, StopsPromptlyWhileBackingOff) {
    Sim sim({});
    ASSERT_NO_FATAL_FAILURE(starve_of_descriptors(sim));
    const harness::Fd waiting = sim.connect();
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(sim.log_until("accept4: Too many open files").empty());
    EXPECT_EQ(harness::exit_code(stop(sim.child(), SIGINT)), 0);
}

TEST(SimAccept, GivesUpWithStatusThreeWhenTheFailurePersists) {
    Sim sim({});
    ASSERT_NO_FATAL_FAILURE(starve_of_descriptors(sim));
    const harness::Fd waiting = sim.connect();
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(sim.log_until("accept4: Too many open files; trying again").empty());
    constexpr int GIVE_UP_BOUND_MS = 30000 + 15000;
    const auto lines =
        sim.log_until("accept4: Too many open files for 30 s on end; giving up", GIVE_UP_BOUND_MS);
    ASSERT_EQ(lines.size(), 1u) << "nothing logged between the first failure and the last";
    // Tried at most every second, not in a loop.
    EXPECT_LT(sim.child().cpu_seconds(), 1.0);
    const auto status = sim.child().wait(EXIT_MS);
    EXPECT_EQ(harness::exit_code(status), 3) << (status ? *status : -1);
}

TEST(SimProcess, ClosedStandardDescriptorsLetNoLogIntoAClientsStream) {
    const std::vector<std::vector<int>> cases = {{STDOUT_FILENO, STDERR_FILENO},
                                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                                                 {STDERR_FILENO}};
    for (const std::vector<int> &closed : cases) {
        const int port = test::unused_port();
        SCOPED_TRACE(::testing::PrintToString(closed));
        harness::Child child = harness::Child::run([&] {
            for (int fd : closed) {
                close(fd);
            }
            return exec_argv({program(), "--port", std::to_string(port)});
        });
        // Its "listening" line may have nowhere to go: try until it listens.
        harness::Fd fd;
        const auto deadline = Clock::now() + std::chrono::milliseconds(STARTUP_MS);
        while (!(fd = connect_to(port)) && Clock::now() < deadline) {
            quiet_for(child.out_fd(), 10);
        }
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::write_all(fd.get(), hex(STARTUP[0].command)));
        EXPECT_EQ(test::dump(test::read_exactly(fd.get(), REPLY_BYTES, REPLY_MS)),
                  test::dump(hex(STARTUP[0].reply)));
        EXPECT_TRUE(quiet_for(fd.get(), QUIET_MS));
        EXPECT_EQ(harness::exit_code(stop(child, SIGTERM)), 0);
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
        harness::Child child = harness::Child::run([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            fail_call(c.call);
            return exec_argv(sim_argv({}));
        });
        const auto lines = child.out().rest(EXIT_MS);
        const auto status = child.wait(EXIT_MS);
        EXPECT_EQ(harness::exit_code(status), c.status) << (status ? *status : -1);
        const std::string message = "reader-sim: " + std::string(c.call.name) + ": ";
        bool named = false;
        for (const std::string &line : lines) {
            named = named || line.starts_with(message + "Operation not permitted");
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(lines);
    }
}

// A log on a pipe that the caller left non-blocking: a full pipe makes the
// simulator wait for room, as a blocking one would, and no line is lost.
TEST(SimProcess, ANonBlockingLogLosesNoLine) {
    constexpr int REPORTS = 2000;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    harness::Fd log_read(fds[0]), log_write(fds[1]);
    harness::Child child = harness::Child::run([&] {
        dup2(log_write.get(), STDERR_FILENO);
        return exec_argv(
            sim_argv({"--rate", "0", "--count", std::to_string(REPORTS), "--log-reports"}));
    });
    log_write.reset();
    const std::string prefix = "listening on 127.0.0.1:";
    const auto listening = child.out().next(STARTUP_MS);
    ASSERT_TRUE(listening && listening->starts_with(prefix));
    const harness::Fd fd = connect_to(std::stoi(listening->substr(prefix.size())));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(test::write_all(fd.get(), hex(START_REPORTS)));
    // The log is not read: the reports stop once its pipe is full.
    std::size_t received = 0;
    while (!test::read_exactly(fd.get(), 1, QUIET_MS).empty()) {
        ++received;
    }
    EXPECT_LT(received, REPORTS * REPORT_BYTES);
    // Now both are read; every report's line comes, in order.
    harness::LineReader log(log_read.get());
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
    EXPECT_EQ(harness::exit_code(stop(child, SIGTERM)), 0);
}

} // namespace
