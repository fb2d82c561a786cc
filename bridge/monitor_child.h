// The monitor as the bridge's child: started with its standard output on a
// pipe, read without blocking, stopped and reaped. It knows the process and
// its pipe, and hands back the lines it read; what a line says is for the
// rooms after it (line.h).
#pragma once

#include "line_assembler.h"

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bridge {

// The tag monitor beside this program's own file, where the package puts it.
std::string default_monitor();

class MonitorChild {
  public:
    // blocked: the signals the bridge blocks, unblocked again in the child.
    MonitorChild(std::string path, const sigset_t &blocked) : path_(std::move(path)), blocked_(blocked) {}
    MonitorChild(const MonitorChild &) = delete;
    MonitorChild &operator=(const MonitorChild &) = delete;
    ~MonitorChild();

    // Starts the monitor; on failure, says why.
    std::optional<std::string> start();
    const std::string &path() const { return path_; }
    bool running() const { return pid_ > 0; }
    int out() const { return out_; } // -1 once the pipe is closed

    enum class Read { more, empty, closed };
    // Reads what the pipe holds now (one chunk) and appends its complete
    // lines (without their newlines) to lines.
    Read read(std::vector<std::string> &lines);
    // Reads the pipe to its end: what the monitor printed before it ended.
    void drain(std::vector<std::string> &lines);
    // After SIGCHLD: the wait status if the monitor has ended.
    std::optional<int> reap();
    // SIGTERM without waiting: its end comes as SIGCHLD, to reap().
    void terminate() const;
    // SIGTERM, SIGKILL a second later if need be; then the pipe is drained
    // into lines.
    void stop(std::vector<std::string> &lines);

  private:
    void close_out();
    std::string path_;
    sigset_t blocked_;
    pid_t pid_ = -1;
    int out_ = -1;
    LineAssembler lines_;
    // One buffer for every read, zeroed once: zeroing 64 KiB on each read
    // cost more than the read.
    std::vector<char> chunk_;
};

} // namespace bridge
