// A program's signals as a descriptor of its poll loop: the signals asked
// for are blocked and read from a signalfd, so that they arrive between two
// polls, never inside a call. It knows no program and decides nothing: the
// caller says which signals and what each means.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <vector>

namespace common {

class Signals {
  public:
    // Blocks these and opens the descriptor; fd() < 0 when that failed
    // (errno says why).
    explicit Signals(std::initializer_list<int> signals);
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;
    ~Signals();

    int fd() const { return fd_; }
    // What a child unblocks again before it runs another program.
    const sigset_t &blocked() const { return blocked_; }
    // The signals that came since the last call, in their order.
    std::vector<int> take() const;

  private:
    sigset_t blocked_{};
    int fd_ = -1;
};

} // namespace common
