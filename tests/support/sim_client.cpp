/*
 * Drives a simulator child over loopback TCP: the port is read from its first output line, a
 * client connects and sends raw commands, and the child's log is then parsed into sent frames. A
 * failed connect or write comes back as an empty descriptor, so callers test the descriptor first.
 */
#include "sim_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace simtest {

harness::Fd connect_to(int port) {
    harness::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return harness::Fd();
    }
    return fd;
}

bool quiet_for(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

std::optional<long> next_read(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return std::nullopt;
    }
    char scratch[512];
    const ssize_t n = recv(fd, scratch, sizeof scratch, 0);
    // A failure is negated so that it cannot be mistaken for 0, the end of the stream, or for a
    // byte count.
    return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

std::string program() {
    return test::bin_dir() + "/reader-sim";
}

int listening_port(harness::Child &child) {
    const std::string prefix = "listening on 127.0.0.1:";
    const auto line = child.out().next(STARTUP_MS);
    return line && line->starts_with(prefix) ? std::stoi(line->substr(prefix.size())) : 0;
}

harness::Fd start_session(const Sim &sim) {
    harness::Fd fd = sim.connect();
    if (fd && !test::write_all(fd.get(), all_startup_commands())) {
        fd.reset();
    }
    return fd;
}

std::vector<SentLine> sent_lines(Sim &sim, std::uint64_t last) {
    std::vector<SentLine> sent;
    // The " [" after the number keeps report 1 from matching the line of report 10.
    for (const std::string &line : sim.log_until("sent report " + std::to_string(last) + " [")) {
        if (auto parsed = parse_sent(line)) {
            sent.push_back(*parsed);
        }
    }
    return sent;
}

} // namespace simtest
