/*
 * Gives the calling process its own network namespace and sets lo up in it. The unshare comes
 * first, so the socket made afterwards belongs to the new namespace and its ioctls reach that lo,
 * not the host's.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

namespace {

bool write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel takes an ID map in a single write, so a short write counts as failure and isn't
    // continued.
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return whole;
}

std::string failed(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

// Root makes the network namespace directly; anyone else gets it inside a
// user namespace of their own, where they are root, mapped to themselves.
std::optional<std::string> enter_private_network() {
    // Read before unshare: in a new user namespace with no map yet, both calls would return the
    // overflow ID.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) {
            return failed("unshare");
        }
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return failed("unshare");
        }
        // Without privilege, the kernel accepts gid_map only after setgroups is denied, so this
        // order matters.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return std::string("cannot map the user into the new namespace");
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // Saved because close may overwrite errno.
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!up) {
        return std::string("bringing lo up: ") + std::strerror(error);
    }
    return std::nullopt;
}

} // namespace harness
