#include "attempts.h"

#include "clock.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test {

ConnectAttempts::ConnectAttempts(int port) : port_(port) {
    harness::Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0) {
        socket_ = std::move(fd);
    }
}

std::optional<long long> ConnectAttempts::next(int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const long long left = deadline - monotonic_ms();
        pollfd p{socket_.get(), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return std::nullopt;
        }
        std::uint8_t packet[256];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(socket_.get(), packet, sizeof packet, MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &length);
        const long long seen = monotonic_ms();
        // Loopback shows each packet twice: as it leaves and as it arrives.
        if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        iphdr ip{};
        std::memcpy(&ip, packet, sizeof ip);
        const std::size_t header = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_TCP || static_cast<std::size_t>(n) < header + sizeof(tcphdr)) {
            continue;
        }
        tcphdr tcp{};
        std::memcpy(&tcp, packet + header, sizeof tcp);
        if (ntohs(tcp.dest) == port_ && tcp.syn != 0 && tcp.ack == 0) {
            return seen;
        }
    }
}

bool may_skip() {
    const char *ci = std::getenv("CI");
    return ci == nullptr || std::string(ci) != "true";
}

} // namespace test
