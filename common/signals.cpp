/*
 * Blocks the given signals and reads them from a descriptor; the destructor closes it but leaves
 * them blocked.
 */
#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace common {

Signals::Signals(std::initializer_list<int> signals) {
    sigemptyset(&blocked_);
    for (const int signal : signals) {
        sigaddset(&blocked_, signal);
    }
    sigprocmask(SIG_BLOCK, &blocked_, nullptr);
    fd_ = signalfd(-1, &blocked_, SFD_NONBLOCK | SFD_CLOEXEC);
}

Signals::~Signals() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<int> Signals::take() const {
    std::vector<int> signals;
    signalfd_siginfo info{};
    // SFD_NONBLOCK makes read fail once none is pending, which ends the loop instead of waiting.
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signals.push_back(static_cast<int>(info.ssi_signo));
    }
    return signals;
}

} // namespace common
