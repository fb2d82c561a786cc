/*
 * Starts children by fork, connects their standard streams to pipes or /dev/null, and collects
 * their output and exit status. Both run and exec go through spawn, which leaves the parent with
 * the read ends: an Fd owns each one, and a LineReader borrows its number. The reader buffers what
 * arrives and hands out whole lines, keeping a partial line until its newline comes. A child is
 * reaped once, by status or stop, and status_ keeps the result for later calls.
 */
#include "process.h"

#include "proc_stats.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace harness {

namespace {

constexpr long long NS_PER_MS = 1000000;
constexpr long long NS_PER_SECOND = 1000000000;
constexpr int CHILD_DID_NOT_START = 127;
constexpr int WAIT_TICK_MS = 5;
constexpr std::size_t CHUNK = 65536;

int ms_left(long long deadline_ns) {
    // Rounds up, so that a wait doesn't give up before its deadline: with 200,000 ns left this
    // gives 1 ms, where plain division would give 0.
    const long long left = (deadline_ns - monotonic_ns() + NS_PER_MS - 1) / NS_PER_MS;
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready == -1 && errno == EINTR);
    // A hang-up or an error counts as ready too; the read that follows then finds out which.
    return ready > 0;
}

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

Fd &Fd::operator=(Fd &&other) noexcept {
    // The release comes first, so moving an Fd onto itself leaves nothing to close and puts the
    // same descriptor back.
    reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

// ---- LineReader ----

bool LineReader::read_more(int timeout_ms) {
    if (ended_ || !readable_within(fd_, timeout_ms)) {
        return false;
    }
    // Consumed lines are cut off here, once a read, not once a line. This moves the buffer's
    // contents, so views into it end here.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[CHUNK];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) {
        // Zero is the end of the stream. EINTR and EAGAIN leave it open and return true, so the
        // caller tries again within its deadline.
        ended_ = got == 0 || (errno != EINTR && errno != EAGAIN);
        return !ended_;
    }
    arrival_ns_ = monotonic_ns();
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> LineReader::whole_line() {
    const auto newline = buffer_.find('\n', start_);
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, newline - start_);
    start_ = newline + 1;
    return line;
}

std::optional<std::string> LineReader::next(int timeout_ms) {
    const long long deadline = monotonic_ns() + timeout_ms * NS_PER_MS;
    for (;;) {
        // The buffer is searched before any wait, so a line already read is returned even with a
        // timeout of 0.
        if (auto line = whole_line()) {
            return line;
        }
        if (!read_more(ms_left(deadline))) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> LineReader::take(std::size_t count, int timeout_ms) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        // Each line gets the full timeout: three lines at 100 ms may take nearly 300 ms.
        auto line = next(timeout_ms);
        if (!line) {
            break;
        }
        lines.push_back(*line);
    }
    return lines;
}

std::vector<std::string> LineReader::rest(int timeout_ms) {
    // One deadline covers all the lines, unlike in take. Once it has passed, lines already
    // buffered still come out.
    const long long deadline = monotonic_ns() + timeout_ms * NS_PER_MS;
    std::vector<std::string> lines;
    while (auto line = next(ms_left(deadline))) {
        lines.push_back(*line);
    }
    return lines;
}

void LineReader::pump(std::vector<std::string> &lines) {
    // Drains the buffer before the first read and after each one, so only a partial line is left
    // behind.
    do {
        while (auto line = whole_line()) {
            lines.push_back(std::move(*line));
        }
    } while (read_more(0));
}

bool LineReader::each(int silence_ms,
                      const std::function<bool(std::string_view, long long)> &on_line) {
    for (;;) {
        for (std::size_t end; (end = buffer_.find('\n', start_)) != std::string::npos;) {
            const std::string_view line(buffer_.data() + start_, end - start_);
            // Moved on before the call, so when on_line stops the loop, its line counts as read
            // and the next call starts after it.
            start_ = end + 1;
            if (!on_line(line, arrival_ns_)) {
                return true;
            }
        }
        // The silence is timed anew for each read, and bytes without a newline break it too.
        if (!read_more(silence_ms)) {
            return false;
        }
    }
}

// ---- Child ----

ChildOptions benchmark_child_options() {
    ChildOptions options;
    options.in = Stream::null;
    options.err = Stream::null;
    options.parent_death_signal = SIGTERM;
    options.stop_signal = SIGTERM;
    return options;
}

Child Child::spawn(const ChildOptions &options, const std::function<void()> &in_child) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool out_pipe = options.out == Stream::pipe;
    const bool err_pipe = options.err == Stream::pipe;
    // Close-on-exec keeps the pipe's own descriptors out of executed programs; the copies dup2
    // makes below don't inherit the flag.
    if ((out_pipe && pipe2(out, O_CLOEXEC) != 0) || (err_pipe && pipe2(err, O_CLOEXEC) != 0)) {
        fail("pipe2");
    }
    if (options.pipe_bytes > 0) {
        if (out_pipe) {
            fcntl(out[0], F_SETPIPE_SZ, options.pipe_bytes);
        }
        if (err_pipe) {
            fcntl(err[0], F_SETPIPE_SZ, options.pipe_bytes);
        }
    }
    // Output still buffered at the fork would exist in both processes, and the child's own flush
    // in run would print it a second time.
    std::fflush(nullptr);
    Child child;
    child.stop_signal_ = options.stop_signal;
    child.started_ns_ = monotonic_ns();
    child.pid_ = fork();
    if (child.pid_ == -1) {
        fail("fork");
    }
    if (child.pid_ == 0) {
        if (options.parent_death_signal != 0) {
            prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
        }
        const int null =
            options.in == Stream::null || options.out == Stream::null || options.err == Stream::null
                ? open("/dev/null", O_RDWR | O_CLOEXEC)
                : -1;
        if (options.in == Stream::null) {
            dup2(null, STDIN_FILENO);
        }
        if (out_pipe) {
            dup2(out[1], STDOUT_FILENO);
        } else if (options.out == Stream::null) {
            dup2(null, STDOUT_FILENO);
        }
        if (err_pipe) {
            dup2(err[1], STDERR_FILENO);
        } else if (options.err == Stream::null) {
            dup2(null, STDERR_FILENO);
        }
        // Forked without exec (run), the child keeps no read end open.
        for (const int fd : {out[0], out[1], err[0], err[1], null}) {
            // Spares the standard streams and skips the -1 of pipes that weren't made.
            if (fd > STDERR_FILENO) {
                close(fd);
            }
        }
        in_child();
        // Ends the child without the exit handlers and stdio buffers it copied from the parent.
        _exit(CHILD_DID_NOT_START);
    }
    if (out_pipe) {
        // While the parent held a write end, the reader would never see the end of the stream.
        close(out[1]);
        child.out_.reset(out[0]);
        child.out_reader_ = LineReader(out[0]);
    }
    if (err_pipe) {
        close(err[1]);
        child.err_.reset(err[0]);
        child.err_reader_ = LineReader(err[0]);
    }
    return child;
}

Child Child::run(const std::function<int()> &fn, bool capture_stderr) {
    ChildOptions options;
    options.err = capture_stderr ? Stream::pipe : Stream::inherit;
    return spawn(options, [&] {
        // The inherited stdout has been written to, so setvbuf would no longer
        // change its buffering: give fn a stream as fresh as a new program's.
        stdout = fdopen(STDOUT_FILENO, "w");
        const int status = fn();
        std::fflush(nullptr);
        // Keeps the low eight bits, as an exit status does: -1 becomes 255 and 256 becomes 0.
        _exit(status & 0xFF);
    });
}

Child Child::exec(const std::vector<std::string> &argv, bool capture_stderr) {
    ChildOptions options;
    options.err = capture_stderr ? Stream::pipe : Stream::inherit;
    return exec(argv, options);
}

Child Child::exec(const std::vector<std::string> &argv, const ChildOptions &options) {
    // Built before the fork. The pointers lead into argv's strings, which outlive the call, and
    // execv needs the closing null.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    return spawn(options, [&] {
        execv(args[0], args.data());
        // Reached only when execv fails; spawn then exits with 127.
        std::perror(args[0]);
    });
}

// The pid is taken from other, so that its destructor doesn't stop the child. The moved readers
// stay valid because the descriptor numbers don't change.
Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)),
      out_reader_(std::move(other.out_reader_)), err_reader_(std::move(other.err_reader_)),
      status_(other.status_), stop_signal_(other.stop_signal_), started_ns_(other.started_ns_) {}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        stop();
    }
}

void Child::signal(int sig) const {
    kill(pid_, sig);
}

std::optional<int> Child::status() {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The result is kept, since a child can be reaped only
    // once.
    if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
    }
    return status_;
}

std::optional<int> Child::wait(int timeout_ms) {
    const long long deadline = monotonic_ns() + timeout_ms * NS_PER_MS;
    for (;;) {
        // Checked before the deadline, so a timeout of 0 still looks once.
        if (const auto ended = status()) {
            return ended;
        }
        if (monotonic_ns() >= deadline) {
            return std::nullopt;
        }
        const timespec tick{0, WAIT_TICK_MS * NS_PER_MS};
        nanosleep(&tick, nullptr);
    }
}

bool Child::running() {
    return !status();
}

Ended Child::stop() {
    Ended ended;
    if (!status_) {
        kill(pid_, stop_signal_);
        rusage usage{};
        int status = 0;
        // Uses wait4 because it also returns this child's own CPU usage. The wait has no limit, so
        // the child must end on stop_signal. One that has ended but isn't reaped yet still gives
        // its status here.
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        status_ = status;
        const auto seconds = [](const timeval &tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        ended.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    ended.status = *status_;
    ended.wall_s = static_cast<double>(monotonic_ns() - started_ns_) / NS_PER_SECOND;
    return ended;
}

double Child::cpu_seconds() const {
    // Qualified, because the bare name would find this member instead.
    return harness::cpu_seconds(pid_);
}

std::optional<int> exit_code(const std::optional<int> &wait_status) {
    if (!wait_status || !WIFEXITED(*wait_status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*wait_status);
}

std::string status_text(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return std::string("signal ") + strsignal(WTERMSIG(wait_status));
    }
    return "wait status " + std::to_string(wait_status);
}

} // namespace harness
