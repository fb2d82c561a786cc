#include "tcp.h"

#include "clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

namespace {

// Descriptor 0 is also the "connect failed" result, so a socket that landed on
// it (standard input closed) moves up before it is used.
int move_off_descriptor_zero(int fd) {
    if (fd != 0) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD, 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// poll takes milliseconds; round a timeval up so that a wait never ends early.
int timeval_to_ms(const timeval &tv) {
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Leaves in *tv the part of the wait that was not used, as select does.
void store_time_left(timeval *tv, long long started_us) {
    long long left =
        static_cast<long long>(tv->tv_sec) * 1000000 + tv->tv_usec - (monotonic_us() - started_us);
    if (left < 0) {
        left = 0;
    }
    tv->tv_sec = static_cast<time_t>(left / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(left % 1000000);
}

// Waits for the connect under way on fd: poll's result, with errno on -1.
int wait_writable(int fd, timeval *timeout) {
    if (timeout == nullptr) {
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, -1);
    }
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    const long long started = monotonic_us();
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, timeval_to_ms(*timeout));
    const int saved = errno;
    store_time_left(timeout, started);
    errno = saved;
    return ready;
}

// The socket's pending error (0 for none), which reading clears; -1 when
// getsockopt fails.
int take_socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : -1;
}

// The connect's outcome: TCP_CONNECT_DONE, or TCP_CONNECT_FAILED with errno
// holding its error.
int connect_result(int fd) {
    const int error = take_socket_error(fd);
    if (error > 0) {
        errno = error;
    }
    return error == 0 ? TCP_CONNECT_DONE : TCP_CONNECT_FAILED;
}

// The result of a receive that does not wait, or NOTHING_WAITING (errno as it
// was on entry) when the caller has to wait for readiness and receive again:
// no byte yet, an interrupted call, or a descriptor that is no socket, whose
// failure the receive after the wait reports as before.
constexpr ssize_t NOTHING_WAITING = -2;

ssize_t try_recv(int fd, void *buffer, size_t length) {
    const int entry_errno = errno;
    const ssize_t taken = recv(fd, buffer, length, MSG_DONTWAIT);
    if (taken >= 0) {
        return taken;
    }
    if (errno == EBADF) {
        return TCP_READ_NOTHING; // as when the wait finds the descriptor closed
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK) {
        return TCP_READ_FAILED;
    }
    errno = entry_errno;
    return NOTHING_WAITING;
}

} // namespace

int tcp_open(const char *host, int port, int timeout_s) {
    const int fd = move_off_descriptor_zero(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (fd == -1) {
        return TCP_OPEN_NO_SOCKET;
    }
    timeval timeout{timeout_s, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = inet_addr(host);
    if (tcp_connect_timeout(fd, reinterpret_cast<const sockaddr *>(&address), &timeout) !=
        TCP_CONNECT_DONE) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return TCP_OPEN_FAILED;
    }
    return fd;
}

int tcp_connect_timeout(int fd, const sockaddr *addr, timeval *timeout) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        return TCP_CONNECT_FAILED;
    }
    if (connect(fd, addr, sizeof(sockaddr_in)) == 0) {
        if (fcntl(fd, F_SETFL, flags) == -1) {
            return TCP_CONNECT_FAILED;
        }
        return connect_result(fd);
    }
    if (errno != EINPROGRESS) {
        const int saved = errno;
        fcntl(fd, F_SETFL, flags);
        errno = saved;
        return TCP_CONNECT_FAILED;
    }
    const int ready = wait_writable(fd, timeout);
    const int saved = errno;
    if (fcntl(fd, F_SETFL, flags) == -1) {
        return TCP_CONNECT_FAILED;
    }
    if (ready == -1) {
        errno = saved;
        return TCP_CONNECT_FAILED;
    }
    if (ready == 0) {
        errno = ETIMEDOUT;
        return TCP_CONNECT_TIMED_OUT;
    }
    return connect_result(fd);
}

bool tcp_connected(int fd) {
    return take_socket_error(fd) == 0;
}

int fd_check(int fd) {
    errno = 0;
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? FD_CLOSED : FD_OPEN;
}

ssize_t tcp_write(int fd, const void *data, size_t length) {
    if (fd_check(fd) == FD_CLOSED) {
        return TCP_WRITE_FD_CLOSED;
    }
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    sigset_t previous_mask;
    const int blocked = pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask);
    if (blocked != 0) {
        errno = blocked;
        return -1;
    }
    sigset_t pending;
    int was_pending = -1;
    if (sigpending(&pending) == 0) {
        was_pending = sigismember(&pending, SIGPIPE);
    }
    if (was_pending == -1) {
        const int saved = errno;
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        errno = saved;
        return -1;
    }

    ssize_t written;
    do {
        written = write(fd, data, length);
    } while (written == -1 && errno == EINTR);
    const int write_errno = errno;

    // Take back the SIGPIPE this write raised, and only that one: a SIGPIPE
    // that was already pending keeps its usual course.
    if (written == -1 && write_errno == EPIPE && was_pending == 0) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    errno = write_errno;
    return written;
}

ssize_t readrecv_to(int fd, void *buffer, size_t length, int wait_ms, bool use_recv) {
    if (wait_ms < 0) {
        errno = EINVAL;
        return TCP_READ_NOTHING;
    }
    if (use_recv && fd >= 0) {
        const ssize_t taken = try_recv(fd, buffer, length);
        if (taken != NOTHING_WAITING) {
            return taken;
        }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) {
        return TCP_READ_NOTHING;
    }
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return TCP_READ_NOTHING;
    }
    return use_recv ? recv(fd, buffer, length, 0) : read(fd, buffer, length);
}

ssize_t read_to(int fd, void *buffer, size_t length, int wait_ms) {
    return readrecv_to(fd, buffer, length, wait_ms, false);
}

ssize_t recv_to(int fd, void *buffer, size_t length, int wait_ms) {
    return readrecv_to(fd, buffer, length, wait_ms, true);
}

int tcp_keepalive(int fd, int idle_s, int interval_s, int probes) {
    const int on = 1;
    const bool set =
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 &&
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    return set ? 0 : -1;
}

int tcp_user_timeout(int fd, int timeout_ms) {
    const auto value = static_cast<unsigned>(timeout_ms);
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0 ? 0 : -1;
}

// A peek tells the three cases apart without taking a byte: data waiting
// (alive), the end of the stream (0), or the connection's error.
int tcp_stream_ended(int fd) {
    char byte = 0;
    const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        return TCP_STREAM_ALIVE;
    }
    if (peeked == 0) {
        return TCP_STREAM_ENDED;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TCP_STREAM_ALIVE
                                                                     : TCP_STREAM_ENDED;
}

int tcp_flush(int fd) {
    return tcflush(fd, TCOFLUSH);
}
