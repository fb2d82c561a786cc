#include "server.h"

#include "log.h"
#include "session.h"
#include "tags.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

constexpr int LISTEN_BACKLOG = 8;
constexpr std::size_t READ_CHUNK = 4096;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

long long now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// SIGINT and SIGTERM stay blocked except inside ppoll, so a stop request
// cannot slip in between the check of the flag and the wait. Returns the mask
// to wait with.
sigset_t catch_stop_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    return wait_mask;
}

// Waits for p until wake_at_us (-1: no limit) or a signal. poll's result.
int wait_for(pollfd &p, long long wake_at_us, const sigset_t &wait_mask) {
    timespec timeout{};
    timespec *limit = nullptr;
    if (wake_at_us >= 0) {
        const long long us = std::max(0LL, wake_at_us - now_us());
        timeout.tv_sec = static_cast<time_t>(us / 1000000);
        timeout.tv_nsec = static_cast<long>(us % 1000000 * 1000);
        limit = &timeout;
    }
    return ppoll(&p, 1, limit, &wait_mask);
}

// The listening socket, or -1 with errno set.
int open_listener(const Options &options) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A reset instead of a FIN: linger on with a time of 0, then close.
void reset_connection(int fd) {
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd);
}

// Closing with unread bytes in the socket would send a reset instead of a
// FIN, so what the client sent last is read (and logged) first.
void close_orderly(int fd, Session &session) {
    std::uint8_t chunk[READ_CHUNK];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        session.receive(chunk, static_cast<std::size_t>(n), now_us());
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

enum class Ending { client_left, lost, closed, stopped };

struct Served {
    Ending ending;
    int error = 0;
};

// Reads what the client sent. Returns false when the connection is over.
bool read_client(int fd, Session &session, Served &served) {
    std::uint8_t chunk[READ_CHUNK];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        session.receive(chunk, static_cast<std::size_t>(n), now_us());
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    session.end_of_input();
    served = n == 0 ? Served{Ending::client_left} : Served{Ending::lost, errno};
    return false;
}

Served serve(int fd, Session &session, Stats &stats, const sigset_t &wait_mask) {
    for (;;) {
        if (stop_requested != 0) {
            return {Ending::stopped};
        }
        const long long now = now_us();
        session.schedule(now);
        const Outbox::Result written = session.outbox().write(fd, now, stats.frames_sent);
        if (written == Outbox::Result::broken) {
            return {Ending::lost, errno};
        }
        if (session.wants_close()) {
            return {Ending::closed};
        }
        const bool blocked = written == Outbox::Result::blocked;
        pollfd p{fd, 0, 0};
        p.events =
            static_cast<short>((session.wants_input() ? POLLIN : 0) | (blocked ? POLLOUT : 0));
        if (wait_for(p, session.wake_at(blocked), wait_mask) <= 0) {
            continue;
        }
        Served served{Ending::client_left};
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_client(fd, session, served)) {
            return served;
        }
    }
}

void handle_client(int fd, const Options &options, const std::vector<Tag> &tags, Stats &stats,
                   const sigset_t &wait_mask) {
    const std::uint64_t number = stats.connections;
    if (options.faults.reset) {
        reset_connection(fd);
        log_line("connection %" PRIu64 " reset", number);
        return;
    }
    const int on = 1;
    // Drip and stall must show on the wire as they were written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Session session(options, tags, stats);
    const Served served = serve(fd, session, stats, wait_mask);
    const std::uint64_t reports = session.reports();
    switch (served.ending) {
    case Ending::client_left:
        log_line("connection %" PRIu64 " closed by the client after %" PRIu64 " reports", number,
                 reports);
        close(fd);
        break;
    case Ending::lost:
        log_line("connection %" PRIu64 " lost after %" PRIu64 " reports: %s", number, reports,
                 std::strerror(served.error));
        close(fd);
        break;
    case Ending::closed:
        close_orderly(fd, session);
        log_line("connection %" PRIu64 " closed after %" PRIu64 " reports", number, reports);
        break;
    case Ending::stopped:
        close(fd);
        break;
    }
}

std::string peer_text(const sockaddr_in &peer) {
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace

int run_server(const Options &options) {
    const sigset_t wait_mask = catch_stop_signals();
    const int listener = open_listener(options);
    if (listener < 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", PROGRAM, options.bind.c_str(),
                     options.port, std::strerror(errno));
        return EXIT_CANNOT_LISTEN;
    }
    std::printf("listening on %s:%d\n", options.bind.c_str(), bound_port(listener));
    std::fflush(stdout);

    const std::vector<Tag> tags = make_population(options.tags, options.seed);
    Stats stats;
    while (stop_requested == 0) {
        pollfd p{listener, POLLIN, 0};
        if (wait_for(p, -1, wait_mask) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++stats.connections;
        log_line("connection %" PRIu64 " from %s", stats.connections, peer_text(peer).c_str());
        handle_client(fd, options, tags, stats, wait_mask);
    }
    close(listener);
    log_line("%" PRIu64 " connections, %" PRIu64 " commands received, %" PRIu64 " frames sent",
             stats.connections, stats.commands, stats.frames_sent);
    return EXIT_STOPPED;
}

} // namespace sim
