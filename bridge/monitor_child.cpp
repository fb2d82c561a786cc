/*
 * Runs the monitor as a child process, cuts its output into lines and sees to its end. start sets
 * pid_ and out_, which then end separately: read closes out_ at the end of the output, while reap
 * and stop set pid_ to -1 once the child has been waited for. Either may come first, so output can
 * still be waiting after the child is gone. A later start begins with a new pipe and an empty
 * LineAssembler.
 */
#include "monitor_child.h"

#include "clock.h"
#include "exit_status.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bridge {

std::string default_monitor() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return "tag-monitor";
    }
    // readlink writes no terminator, so the length has to come from n.
    std::string self(path.data(), static_cast<std::size_t>(n));
    // Keeps the directory with its slash: /usr/bin/tag-monitor-mqtt gives /usr/bin/tag-monitor.
    // Without a slash, npos + 1 is 0 and only the bare name is left.
    return self.substr(0, self.rfind('/') + 1) + "tag-monitor";
}

namespace {

constexpr std::int64_t STOP_MS = 1'000; // SIGTERM to SIGKILL
constexpr std::size_t READ_CHUNK = 65536;

} // namespace

MonitorChild::~MonitorChild() { close_out(); }

void MonitorChild::close_out() {
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

// The child is killed when the bridge ends in any way (PR_SET_PDEATHSIG),
// SIGKILL of the bridge included, so it never runs on with nobody reading it.
std::optional<std::string> MonitorChild::start() {
    std::array<int, 2> lines{};
    // Carries errno back if the child fails before the monitor runs. It is close-on-exec, so a
    // successful exec closes the child's end and the bridge reads end of file.
    std::array<int, 2> exec_error{};
    if (pipe2(lines.data(), O_CLOEXEC) != 0) {
        return std::string("pipe: ") + std::strerror(errno);
    }
    if (pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        const int error = errno;
        close(lines[0]);
        close(lines[1]);
        return std::string("pipe: ") + std::strerror(error);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        for (int fd : {lines[0], lines[1], exec_error[0], exec_error[1]}) {
            close(fd);
        }
        return std::string("fork: ") + std::strerror(error);
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) { // the bridge ended before prctl took hold
            _exit(127);
        }
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The copies dup2 makes do not carry O_CLOEXEC, so stdin and stdout outlive the exec while
        // the original descriptors close.
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(lines[1], STDOUT_FILENO) < 0) {
            const int error = errno;
            (void)!write(exec_error[1], &error, sizeof error);
            _exit(127);
        }
        // The signal mask and ignored signals pass through exec, so both are undone here, before
        // the monitor takes over.
        sigprocmask(SIG_UNBLOCK, &blocked_, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const std::array<char *, 2> argv = {const_cast<char *>(path_.c_str()), nullptr};
        execv(path_.c_str(), argv.data());
        const int error = errno;
        (void)!write(exec_error[1], &error, sizeof error);
        // _exit, not exit: the atexit handlers and stream buffers are copies of the bridge's and
        // must not run or be flushed twice.
        _exit(127);
    }
    // The bridge has to drop its own write ends, or neither pipe would ever reach end of file and
    // the read below would wait for good.
    close(lines[1]);
    close(exec_error[1]);
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(exec_error[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(exec_error[0]);
    // A whole int means the monitor did not start: the child is reaped here so that no zombie
    // stays, and the members are left untouched. End of file counts as started.
    if (n == static_cast<ssize_t>(sizeof error)) {
        waitpid(pid, nullptr, 0);
        close(lines[0]);
        return std::string(std::strerror(error));
    }
    // Only the bridge's end becomes non-blocking; the monitor's end is a separate open file, so
    // its writes still wait when the pipe is full.
    fcntl(lines[0], F_SETFL, fcntl(lines[0], F_GETFL) | O_NONBLOCK);
    close_out();
    pid_ = pid;
    out_ = lines[0];
    // Drops a half line of an earlier monitor, which would otherwise be joined to the first line
    // of this one.
    lines_ = LineAssembler();
    return std::nullopt;
}

// Makes one read at most. more means bytes came, though perhaps no whole line yet; empty means try
// again after the next poll; closed means no more output from this child.
MonitorChild::Read MonitorChild::read(std::vector<std::string> &lines) {
    const auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };
    if (out_ < 0) {
        return Read::closed;
    }
    if (chunk_.empty()) {
        chunk_.resize(READ_CHUNK);
    }
    const ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return Read::empty;
        }
        say(std::string("reading the monitor: ") + std::strerror(errno));
        close_out();
        return Read::closed;
    }
    if (n == 0) { // the monitor is ending: SIGCHLD follows
        lines_.finish(sink);
        close_out();
        return Read::closed;
    }
    lines_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)), sink);
    return Read::more;
}

// Stops at empty as well as at closed, so it does not wait for output; an unfinished line stays in
// lines_.
void MonitorChild::drain(std::vector<std::string> &lines) {
    while (read(lines) == Read::more) {
    }
}

std::optional<int> MonitorChild::reap() {
    int wait_status = 0;
    // WNOHANG gives 0 while the child still runs, and pid_ is then kept. Once reaped, the number
    // may go to another process, so it is cleared before kill could use it again. The result is
    // the raw wait status, not an exit code.
    if (pid_ > 0 && waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        pid_ = -1;
        return wait_status;
    }
    return std::nullopt;
}

// Only asks: pid_ stays set until reap or stop has waited for the child.
void MonitorChild::terminate() const {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
    }
}

void MonitorChild::stop(std::vector<std::string> &lines) {
    if (pid_ < 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int wait_status = 0;
    const std::int64_t t0 = monotonic_ms();
    // Looks about every 10 ms. After more than 1000 ms SIGKILL follows, which a process cannot
    // ignore, so the blocking waitpid comes to an end.
    while (waitpid(pid_, &wait_status, WNOHANG) == 0) {
        if (monotonic_ms() - t0 > STOP_MS) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status, 0);
            break;
        }
        poll(nullptr, 0, 10);
    }
    pid_ = -1;
    // Comes after the wait, so that what the monitor wrote while ending is still collected.
    drain(lines);
}

} // namespace bridge
