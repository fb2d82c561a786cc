// Test helpers: descriptors that close themselves, loopback listeners on
// ephemeral ports, and child processes whose output is read with a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test {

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

using Bytes = std::vector<std::uint8_t>;

// A whole 0x97 tag report, 35 bytes: EPC 01..0C, signal 30 39, TID A1..AC
// and its CRC, worked out by hand rather than by the project's codec.
inline constexpr const char *SAMPLE_REPORT =
    "00 1F 97 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 30 39 00 A1 A2 A3 A4 A5 A6 "
    "A7 A8 A9 AA AB AC 09 AC";

// "00 01 5A" or "00015A" to bytes.
Bytes hex(const std::string &text);
// The whole frame for a payload: 00, LEN, the payload, the CRC.
Bytes compose(const Bytes &payload);
// The parts one after the other.
Bytes cat(std::initializer_list<Bytes> parts);
// A tag report of LEN 31 whose EPC is n 01 02 .. 0B, raw signal 10000
// (RSSI 0) and TID A1 .. AC: reports that differ by n, for streams of several.
Bytes numbered_report(std::uint8_t n);

// Bytes as the monitor prints them: "00 01 5A " (a blank after every byte).
// Written apart from the monitor's and the simulator's printers on purpose:
// it is the tests' own statement of the line format they check.
std::string dump(const Bytes &bytes);

std::pair<Fd, Fd> socket_pair();

// 127.0.0.1:port.
sockaddr_in loopback(int port);

// A TCP socket bound to 127.0.0.1:port with SO_REUSEADDR, not listening: it
// keeps the port, and connects to it are refused. Empty when bind fails.
Fd bound_socket(int port);

// A TCP listener on 127.0.0.1, on a port picked by the kernel unless given.
struct Listener {
    Fd fd;
    int port = 0;
    static Listener open(int port = 0);
    // Stops listening but keeps the port: connects are refused until resume().
    void stop();
    void resume() const;
    // The next connection, or an empty Fd when none came within timeout_ms.
    Fd accept(int timeout_ms) const;
};

// A listener whose one-place accept queue is already taken: connects to it
// stay under way, as to a reader that does not answer, until they time out.
struct FullListener {
    Listener listener = Listener::open();
    Fd queued;
    FullListener();
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

// An int socket option's value, -1 when it can't be read.
int socket_option(int fd, int level, int name);

bool write_all(int fd, const Bytes &bytes);
// Exactly n bytes, or fewer when the peer closed or timeout_ms passed.
Bytes read_exactly(int fd, std::size_t n, int timeout_ms);
// True when fd yields the end of the stream (or a reset) within timeout_ms.
bool reads_eof(int fd, int timeout_ms);

// Reads lines from a descriptor, each read bounded by a deadline.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its newline; nullopt at the end of the stream or
    // when no whole line came within timeout_ms.
    std::optional<std::string> next(int timeout_ms);
    // The next count lines, or fewer when one took longer than timeout_ms.
    std::vector<std::string> take(std::size_t count, int timeout_ms);
    // Lines up to the end of the stream, or until timeout_ms has passed.
    std::vector<std::string> rest(int timeout_ms);
    // Whether a partial line or more is waiting.
    const std::string &pending() const { return buffer_; }

  private:
    int fd_;
    std::string buffer_;
};

// A child process with its standard output (and optionally standard error) on
// pipes; killed and reaped when it goes out of scope.
class Child {
  public:
    // Runs fn in a forked child with stdout (and optionally stderr) on a
    // pipe; exits with fn's result.
    static Child run(const std::function<int()> &fn, bool capture_stderr = false);
    // Executes argv[0] with the given arguments.
    static Child exec(const std::vector<std::string> &argv, bool capture_stderr = false);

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
    bool running();
    // User plus system CPU time of the child so far, in seconds.
    double cpu_seconds() const;

  private:
    Child() = default;
    // Forks with stdout (and stderr) on pipes; in_child runs in the child,
    // which ends with status 127 if it returns.
    static Child spawn(bool capture_stderr, const std::function<void()> &in_child);
    pid_t pid_ = -1;
    Fd out_, err_;
    LineReader out_reader_{-1}, err_reader_{-1};
    bool reaped_ = false;
};

// The exit code of a child that ended by exiting; nullopt when it was
// killed by a signal or had not ended (wait_status is empty).
std::optional<int> exit_code(const std::optional<int> &wait_status);

// Runs fn in a forked child and returns what it wrote to standard output.
std::string capture_stdout(const std::function<void()> &fn, int timeout_ms = 15000);

// The monitor's SEND lines for its start-up sequence, all writes whole.
extern const std::vector<std::string> STARTUP_SEND_LINES;

// Folder of the project's built programs (tag-monitor, reader-sim).
std::string bin_dir();

} // namespace test
