#include "server.h"

#include "clock.h"
#include "log.h"
#include "session.h"
#include "signals.h"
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
// What the client sent last is read before an orderly close, but a client
// that sends without end cannot hold the close for ever.
constexpr std::size_t CLOSE_READ_MAX = 64 * 1024;

constexpr long long US_PER_MS = 1000;

enum class Wait { ready, again, stop, failed };

// Waits for p (when given) until wake_at_us (-1: no limit) or a stop signal.
// On failed, errno holds poll's error.
Wait wait_for(pollfd *p, long long wake_at_us) {
    timespec timeout{};
    timespec *limit = nullptr;
    if (wake_at_us >= 0) {
        const long long us = std::max(0LL, wake_at_us - monotonic_us());
        timeout.tv_sec = static_cast<time_t>(us / 1000000);
        timeout.tv_nsec = static_cast<long>(us % 1000000 * 1000);
        limit = &timeout;
    }
    pollfd fds[2] = {{stop_wake_fd(), POLLIN, 0}, {-1, 0, 0}};
    if (p != nullptr) {
        fds[1] = *p;
    }
    // ppoll for its timeout's precision: reports may be due microseconds apart.
    const int ready = ppoll(fds, p != nullptr ? 2 : 1, limit, nullptr);
    if (stop_requested()) {
        return Wait::stop;
    }
    if (ready < 0) {
        return errno == EINTR ? Wait::again : Wait::failed;
    }
    if (p == nullptr || fds[1].revents == 0) {
        return Wait::again;
    }
    p->revents = fds[1].revents;
    return Wait::ready;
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
// FIN, which may discard what the client has not read yet, so what the
// client sent last is read (and logged) first.
void close_orderly(int fd, Session &session) {
    std::uint8_t chunk[READ_CHUNK];
    std::size_t total = 0;
    ssize_t n;
    while (total < CLOSE_READ_MAX && (n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        session.receive(chunk, static_cast<std::size_t>(n), monotonic_us());
        total += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

enum class Ending { client_left, lost, closed, stopped, failed };

struct Served {
    Ending ending;
    int error = 0;
};

// Reads what the client sent. Returns false when the connection is over.
bool read_client(int fd, Session &session, Served &served) {
    std::uint8_t chunk[READ_CHUNK];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        session.receive(chunk, static_cast<std::size_t>(n), monotonic_us());
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    session.end_of_input();
    served = n == 0 ? Served{Ending::client_left} : Served{Ending::lost, errno};
    return false;
}

Served serve(int fd, Session &session) {
    for (;;) {
        if (stop_requested()) {
            return {Ending::stopped};
        }
        const long long now = monotonic_us();
        session.schedule(now);
        const Outbox::Result written = session.write(fd, now);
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
        switch (wait_for(&p, session.wake_at(blocked))) {
        case Wait::stop:
            return {Ending::stopped};
        case Wait::failed:
            return {Ending::failed, errno};
        case Wait::again:
            continue;
        case Wait::ready:
            break;
        }
        Served served{Ending::client_left};
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_client(fd, session, served)) {
            return served;
        }
    }
}

// Returns false when serving must end: ppoll failed (errno holds why).
bool handle_client(int fd, const Options &options, const std::vector<Tag> &tags, Stats &stats) {
    const std::uint64_t number = stats.connections;
    if (options.faults.reset) {
        reset_connection(fd);
        log_line("connection %" PRIu64 " reset", number);
        return true;
    }
    const int on = 1;
    // Drip and stall must show on the wire as they were written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Session session(options, tags, stats);
    const Served served = serve(fd, session);
    session.connection_ended();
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
        close_orderly(fd, session);
        break;
    case Ending::failed:
        close(fd);
        errno = served.error;
        return false;
    }
    return true;
}

std::string peer_text(const sockaddr_in &peer) {
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

enum class AcceptFailure { retry, back_off, fatal };

// Connections aborted or refused on the way in are the client's affair;
// running short of descriptors or memory may pass; anything else is a bug.
AcceptFailure classify_accept_failure(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::back_off;
    default:
        return AcceptFailure::fatal;
    }
}

// The pauses after accept4 failed for want of resources.
struct AcceptBackOff {
    long long failing_since_us = -1;
    int pause_ms = ACCEPT_FIRST_PAUSE_MS;

    bool failing() const { return failing_since_us >= 0; }
    void succeeded() {
        if (failing()) {
            log_line("accept4 works again");
        }
        failing_since_us = -1;
        pause_ms = ACCEPT_FIRST_PAUSE_MS;
    }
    // Pauses before the next try. Returns false when it is time to give up.
    bool pause(int error) {
        const long long now = monotonic_us();
        if (!failing()) {
            failing_since_us = now;
            log_line("accept4: %s; trying again for up to %d s", std::strerror(error),
                     ACCEPT_GIVE_UP_MS / 1000);
        } else if (now - failing_since_us >= ACCEPT_GIVE_UP_MS * US_PER_MS) {
            log_line("accept4: %s for %d s on end; giving up", std::strerror(error),
                     ACCEPT_GIVE_UP_MS / 1000);
            return false;
        }
        wait_for(nullptr, now + pause_ms * US_PER_MS);
        pause_ms = std::min(2 * pause_ms, ACCEPT_LAST_PAUSE_MS);
        return true;
    }
};

// Serves one client after another until a stop signal. The exit status.
int serve_clients(int listener, const Options &options, Stats &stats) {
    const std::vector<Tag> tags = make_population(options.tags, options.seed);
    AcceptBackOff back_off;
    while (!stop_requested()) {
        pollfd p{listener, POLLIN, 0};
        const Wait waited = wait_for(&p, -1);
        if (waited == Wait::failed) {
            log_line("ppoll: %s", std::strerror(errno));
            return EXIT_SERVE_FAILED;
        }
        if (waited != Wait::ready) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            const AcceptFailure failure = classify_accept_failure(error);
            if (failure == AcceptFailure::fatal) {
                log_line("accept4: %s", std::strerror(error));
                return EXIT_SERVE_FAILED;
            }
            if (failure == AcceptFailure::back_off && !back_off.pause(error)) {
                return EXIT_SERVE_FAILED;
            }
            continue;
        }
        back_off.succeeded();
        ++stats.connections;
        log_line("connection %" PRIu64 " from %s", stats.connections, peer_text(peer).c_str());
        if (!handle_client(fd, options, tags, stats)) {
            log_line("ppoll: %s", std::strerror(errno));
            return EXIT_SERVE_FAILED;
        }
    }
    return EXIT_STOPPED;
}

} // namespace

int run_server(const Options &options) {
    if (const char *call = catch_stop_signals()) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, call, std::strerror(errno));
        return EXIT_CANNOT_START;
    }
    const int listener = open_listener(options);
    if (listener < 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", PROGRAM, options.bind.c_str(),
                     options.port, std::strerror(errno));
        return EXIT_CANNOT_START;
    }
    std::printf("listening on %s:%d\n", options.bind.c_str(), bound_port(listener));
    std::fflush(stdout);

    Stats stats;
    const int status = serve_clients(listener, options, stats);
    close(listener);
    log_line("%" PRIu64 " connections, %" PRIu64 " commands received, %" PRIu64 " frames sent",
             stats.connections, stats.commands, stats.frames_sent);
    return status;
}

} // namespace sim
