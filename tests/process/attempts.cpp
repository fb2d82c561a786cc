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
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace test {

ConnectAttempts::ConnectAttempts(int port) : port_(port) {
    harness::Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // The kernel stamps each packet as it comes in, so an attempt's time does
    // not depend on when this process gets round to reading it.
    // qemu-user takes no SO_TIMESTAMPNS: there an attempt's time is when it
    // is read, as loose as the emulation is anyway.
    const int on = 1;
    if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0) {
        stamped_ = setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
        socket_ = std::move(fd);
    }
}

namespace {

long long timespec_us(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The monotonic time in ms at which the kernel stamped the packet. Its stamp
// is on the wall clock: it is moved to the monotonic one by how long ago it
// was, measured on the wall clock just now.
long long arrival_ms(msghdr &message, bool stamped) {
    const long long mono_now_us = monotonic_us();
    timespec wall_now{};
    clock_gettime(CLOCK_REALTIME, &wall_now);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const long long age_us = std::max(0LL, timespec_us(wall_now) - timespec_us(stamp));
            return (mono_now_us - age_us) / 1000;
        }
    }
    // Without its stamp the time would again depend on this process's
    // scheduling: say so rather than measure loosely.
    if (stamped) {
        ADD_FAILURE() << "a packet came without the kernel's time stamp";
    }
    return mono_now_us / 1000;
}

} // namespace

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
        iovec data{packet, sizeof packet};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket_.get(), &message, MSG_TRUNC);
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
            return arrival_ms(message, stamped_);
        }
    }
}

bool may_skip() {
    const char *ci = std::getenv("CI");
    return ci == nullptr || std::string(ci) != "true";
}

} // namespace test
