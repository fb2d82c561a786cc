/*
 * Gives the tests their shared tools: bytes from hex text and framed payloads, loopback listeners
 * in chosen states, reads and writes with bounded waits, output captured from a child, and a small
 * private file system. The timed reads turn a timeout into one deadline on the monotonic clock and
 * poll for what is left of it before each read. Socket set-up that fails in a listener mostly
 * throws with errno's text, while the plain read and write helpers report failure through their
 * results.
 */
#include "support.h"

#include "clock.h"
#include "fd_guard.h"
#include "frame.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace test {

namespace {

// The code under test takes descriptor 0 for "not connected": with standard
// input closed, a test's socket could land there. Keep 0 to 2 taken.
const bool standard_streams_open = [] {
    if (fd_guard_standard() != FD_GUARD_DONE) {
        std::perror("tests: open /dev/null for a closed standard descriptor");
        std::abort();
    }
    return true;
}();

int ms_left(long long deadline) {
    // Clamped at 0 because poll takes a negative timeout as no limit and would wait for ever.
    const long long left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        // An interrupted poll says nothing about the descriptor, so it is asked again and not
        // taken for a timeout.
        ready = poll(&p, 1, timeout_ms);
    } while (ready == -1 && errno == EINTR);
    // Counts a hang-up or an error as readable too, so the caller's read goes on to find the end
    // of the stream.
    return ready > 0;
}

void fail(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

} // namespace

Bytes hex(const std::string &text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    // Spaces are already gone, so "97 01 0000" and "97010000" give the same four bytes. A lone
    // last digit is ignored.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes compose(const Bytes &payload) {
    // Four bytes go around the payload: the start byte, LEN and a CRC of two.
    Bytes frame(payload.size() + 4);
    quorvin_compose_bin(payload.data(), static_cast<int>(payload.size()), frame.data(),
                        static_cast<int>(frame.size()));
    return frame;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes numbered_report(std::uint8_t n) {
    // n is the first of the 12 identifier bytes, so reports differ in it and in their CRC. The
    // payload is 4 + 12 + 2 + 1 + 12 = 31 bytes, the frame 35.
    return compose(cat(
        {hex("97 01 0000"), {n}, hex("0102030405060708090A0B 2710 00 A1A2A3A4A5A6A7A8A9AAABAC")}));
}

std::string dump(const Bytes &bytes) {
    std::string text;
    // Two digits, the space and the terminating null.
    char pair[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text;
}

std::pair<harness::Fd, harness::Fd> socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        fail("socketpair");
    }
    return {harness::Fd(fds[0]), harness::Fd(fds[1])};
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

harness::Fd bound_socket(int port) {
    harness::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    // Lets a port be bound again while connections from its earlier listener linger in TIME_WAIT,
    // which stop() depends on.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return harness::Fd();
    }
    return fd;
}

Listener Listener::open(int port) {
    Listener listener;
    listener.fd = bound_socket(port);
    if (!listener.fd) {
        fail("bind");
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (listen(listener.fd.get(), 8) != 0 ||
        getsockname(listener.fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        fail("listener");
    }
    // Asked of the kernel, since a request for port 0 is given a free port only at the bind.
    listener.port = ntohs(address.sin_port);
    return listener;
}

void Listener::stop() {
    // The old socket has to close first, or the new bind to the same port would fail. The new one
    // is bound but does not listen: connects are refused, yet the port stays held until resume().
    fd.reset();
    fd = bound_socket(port);
    if (!fd) {
        fail("bind");
    }
}

void Listener::resume() const {
    if (listen(fd.get(), 8) != 0) {
        fail("listen");
    }
}

harness::Fd Listener::accept(int timeout_ms) const {
    if (!readable_within(fd.get(), timeout_ms)) {
        return harness::Fd();
    }
    return harness::Fd(::accept(fd.get(), nullptr, nullptr));
}

FullListener::FullListener() {
    // Linux queues one connection more than the backlog, so with 0 the single connect below fills
    // the queue. It is never accepted here, and further connects get no answer.
    listen(listener.fd.get(), 0);
    queued.reset(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(listener.port);
    if (connect(queued.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        fail("connect");
    }
}

int unused_port() {
    // The temporary listener closes when this statement ends, after its port has been copied out.
    return Listener::open().port;
}

int socket_option(int fd, int level, int name) {
    // Stays -1 when getsockopt fails.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

bool write_all(int fd, const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the
        // test program. One send may take only part of the bytes, hence the loop.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Bytes read_exactly(int fd, std::size_t n, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    Bytes bytes(n);
    std::size_t done = 0;
    while (done < n && readable_within(fd, ms_left(deadline))) {
        const ssize_t got = read(fd, bytes.data() + done, n - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    // Cut to what arrived, so a result shorter than n means a timeout, an error or the end of the
    // stream.
    bytes.resize(done);
    return bytes;
}

bool reads_eof(int fd, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    char scratch[256];
    while (readable_within(fd, ms_left(deadline))) {
        // Data before the end is thrown away, and a read error such as a reset counts as the end
        // too.
        if (read(fd, scratch, sizeof scratch) <= 0) {
            return true;
        }
    }
    return false;
}

std::string capture_stdout(const std::function<void()> &fn, int timeout_ms) {
    harness::Child child = harness::Child::run([&] {
        fn();
        return 0;
    });
    const long long deadline = monotonic_ms() + timeout_ms;
    std::string text;
    char chunk[4096];
    // The output is drained before the wait below, because a child blocked on writing to a full
    // pipe would never exit.
    while (readable_within(child.out_fd(), ms_left(deadline))) {
        const ssize_t got = read(child.out_fd(), chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    child.wait(ms_left(deadline));
    return text;
}

// Each number in brackets is the frame's whole length, LEN + 4: 01 gives 5 and 07 gives 11. The
// space at the end of each line is the one dump() also leaves.
const std::vector<std::string> STARTUP_SEND_LINES = {
    "SEND [5] => 00 01 61 07 46 ",
    "SEND [8] => 00 04 65 10 01 05 C2 AC ",
    "SEND [8] => 00 04 63 19 01 04 3A 1D ",
    "SEND [8] => 00 04 63 14 01 01 BA E4 ",
    "SEND [9] => 00 05 65 12 02 01 02 66 BF ",
    "SEND [9] => 00 05 63 65 02 03 21 C7 71 ",
    "SEND [6] => 00 02 60 04 C0 35 ",
    "SEND [11] => 00 07 97 88 05 01 06 00 08 BB 33 ",
};

std::string bin_dir() {
    return TAG_MONITOR_BIN_DIR;
}

bool under_ci() {
    const char *ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" does not.
    return ci != nullptr && std::string(ci) == "true";
}

std::string mount_small_tmpfs(const std::string &dir, const std::string &size) {
    const auto why = [](const char *what) { return std::string(what) + ": " + std::strerror(errno); };
    // Moves the calling process itself into a mount namespace of its own, so the mount below lasts
    // no longer than the processes in it. It needs the privilege to do so; the reason for a
    // refusal is returned, and an empty string means success.
    if (unshare(CLONE_NEWNS) != 0) {
        return why("unshare(CLONE_NEWNS)");
    }
    // Where / is mounted shared, a new mount would spread back to the namespace the process came
    // from; this must therefore come before the tmpfs mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return why("making / private");
    }
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return why("mount tmpfs");
    }
    return {};
}

} // namespace test
