// Child processes with their standard output (and error) on pipes, and the
// lines they print read with a deadline.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// CLOCK_MONOTONIC, the clock reader-sim's --stamp uses.
long long monotonic_ns();

// Reads lines from a descriptor, each wait bounded by a deadline.
class LineReader {
  public:
    explicit LineReader(int fd = -1) : fd_(fd) {}

    // The next line without its newline; nullopt at the end of the stream or
    // when no whole line came within timeout_ms.
    std::optional<std::string> next(int timeout_ms);
    // The next count lines, or fewer when one took longer than timeout_ms.
    std::vector<std::string> take(std::size_t count, int timeout_ms);
    // Lines up to the end of the stream, or until timeout_ms has passed.
    std::vector<std::string> rest(int timeout_ms);
    // Reads what is there without waiting and appends the whole lines.
    void pump(std::vector<std::string> &lines);
    // Calls on_line(line, arrival_ns) for each whole line, arrival_ns being
    // when the read that brought it returned, until on_line returns false
    // (true then). False when the stream ended or stayed silent for
    // silence_ms first. The line is valid during the call only.
    bool each(int silence_ms, const std::function<bool(std::string_view, long long)> &on_line);

    // A partial line (or more) waiting.
    std::string pending() const { return buffer_.substr(start_); }
    // Whether the stream has ended (or failed).
    bool ended() const { return ended_; }
    // The descriptor to poll; -1 once the stream has ended.
    int fd() const { return ended_ ? -1 : fd_; }

  private:
    // One read when one is ready within timeout_ms; false when none was.
    bool read_more(int timeout_ms);
    std::optional<std::string> whole_line();

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0; // buffer_[start_, end) is still unread
    bool ended_ = false;
    long long arrival_ns_ = 0;
};

// What a child's standard input, output and error are.
enum class Stream { inherit, pipe, null };

struct ChildOptions {
    Stream in = Stream::inherit;  // inherit or null
    Stream out = Stream::pipe;    // a pipe read with out()
    Stream err = Stream::inherit; // a pipe read with err()
    // Sent to the child when this process ends (PR_SET_PDEATHSIG), so that no
    // child outlives a program that was killed; 0 for none.
    int parent_death_signal = 0;
    // How stop() and the destructor end the child: SIGKILL ends it at once; a
    // program that reports on SIGTERM (a benchmark's receiver) gets SIGTERM.
    int stop_signal = SIGKILL;
    // The output pipes' capacity (F_SETPIPE_SZ), for bursts while the reader
    // is busy; 0 keeps the default.
    int pipe_bytes = 0;
};

// A benchmark's child: standard input and error on /dev/null (its own
// reports would bury the figures), standard output on a pipe. It ends with
// the benchmark however that ends, and is stopped with SIGTERM, on which a
// reference receiver reports.
ChildOptions benchmark_child_options();

// How a child ended.
struct Ended {
    int status = 0;    // the wait status
    double cpu_s = 0;  // user + system, from its own accounting
    double wall_s = 0; // from its start to its end
};

// A child process with its standard output (and optionally error) on pipes;
// stopped with its options' stop_signal and reaped when it goes out of scope.
// Failing to start throws std::system_error.
class Child {
  public:
    // Runs fn in a forked child with stdout (and optionally stderr) on a
    // pipe; exits with fn's result.
    static Child run(const std::function<int()> &fn, bool capture_stderr = false);
    // Executes argv[0] with the given arguments.
    static Child exec(const std::vector<std::string> &argv, bool capture_stderr = false);
    static Child exec(const std::vector<std::string> &argv, const ChildOptions &options);

    Child(Child &&other) noexcept;
    Child &operator=(Child &&) = delete;
    Child(const Child &) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    LineReader &out() { return out_reader_; }
    LineReader &err() { return err_reader_; }
    int out_fd() const { return out_.get(); }
    void signal(int sig) const;
    // The raw wait status once the child has ended, nullopt after timeout_ms.
    std::optional<int> wait(int timeout_ms);
    // The raw wait status if the child has ended, without waiting.
    std::optional<int> status();
    bool running();
    // Sends the stop signal (unless it has ended) and waits for the end.
    Ended stop();
    // User plus system CPU time of the child so far, in seconds.
    double cpu_seconds() const;
    long long started_ns() const { return started_ns_; }

  private:
    Child() = default;
    // Forks with stdout (and stderr) on pipes; in_child runs in the child,
    // which ends with status 127 if it returns.
    static Child spawn(const ChildOptions &options, const std::function<void()> &in_child);
    pid_t pid_ = -1;
    Fd out_, err_;
    LineReader out_reader_{-1}, err_reader_{-1};
    std::optional<int> status_;
    int stop_signal_ = SIGKILL;
    long long started_ns_ = 0;
};

// The exit code of a child that ended by exiting; nullopt when it was
// killed by a signal or had not ended (wait_status is empty).
std::optional<int> exit_code(const std::optional<int> &wait_status);

// "exit status 1", "signal Killed".
std::string status_text(int wait_status);

} // namespace harness
