/*
 * Turns SIGINT and SIGTERM into a flag to test and a descriptor to poll, and has writes to a
 * closed peer fail with EPIPE instead of ending the process.
 */
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace sim {

namespace {

volatile std::sig_atomic_t stop_flag = 0;
int wake_pipe[2] = {-1, -1};

void request_stop(int) {
    // The write may change errno under the code that was interrupted, so it is put back on return.
    const int saved = errno;
    // Set before the write, so that whoever the pipe wakes finds the flag already up.
    stop_flag = 1;
    // The pipe is non-blocking: once a byte waits in it, more change nothing.
    [[maybe_unused]] const ssize_t ignored = write(wake_pipe[1], "", 1);
    errno = saved;
}

} // namespace

const char *catch_stop_signals() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return "pipe2";
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGTERM, &stop, nullptr) != 0) {
        return "sigaction";
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Comes last: a stop signal left pending is delivered here, when its handler and the pipe are
    // ready.
    if (sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr) != 0) {
        return "sigprocmask";
    }
    return nullptr;
}

bool stop_requested() {
    return stop_flag != 0;
}

int stop_wake_fd() {
    return wake_pipe[0];
}

} // namespace sim
