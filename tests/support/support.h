// Test helpers: bytes and frames, loopback listeners on ephemeral ports, and
// the helpers around the child-process harness (harness/process.h).
#pragma once

#include "process.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test {

using Bytes = std::vector<std::uint8_t>;

// A whole 0x97 tag report, 35 bytes: EPC 01..0C, signal 30 39, TID A1..AC
// and its CRC, worked out by hand rather than by the project's codec.
inline constexpr const char *SAMPLE_REPORT =
    "00 1F 97 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 30 39 00 A1 A2 A3 A4 A5 A6 "
    "A7 A8 A9 AA AB AC 09 AC";

// "00 01 5A" or "00015A" to bytes.
Bytes hex(const std::string &text);
// The whole frame for a payload: 00, LEN, the payload, the CRC.
Bytes compose(const Bytes &payload);
// The parts one after the other.
Bytes cat(std::initializer_list<Bytes> parts);
// A tag report of LEN 31 whose EPC is n 01 02 .. 0B, raw signal 10000
// (RSSI 0) and TID A1 .. AC: reports that differ by n, for streams of several.
Bytes numbered_report(std::uint8_t n);

// Bytes as the monitor prints them: "00 01 5A " (a blank after every byte).
// Written apart from the monitor's and the simulator's printers on purpose:
// it is the tests' own statement of the line format they check.
std::string dump(const Bytes &bytes);

std::pair<harness::Fd, harness::Fd> socket_pair();

// 127.0.0.1:port.
sockaddr_in loopback(int port);

// A TCP socket bound to 127.0.0.1:port with SO_REUSEADDR, not listening: it
// keeps the port, and connects to it are refused. Empty when bind fails.
harness::Fd bound_socket(int port);

// A TCP listener on 127.0.0.1, on a port picked by the kernel unless given.
struct Listener {
    harness::Fd fd;
    int port = 0;
    static Listener open(int port = 0);
    // Stops listening but keeps the port: connects are refused until resume().
    void stop();
    void resume() const;
    // The next connection, or an empty Fd when none came within timeout_ms.
    harness::Fd accept(int timeout_ms) const;
};

// A listener whose one-place accept queue is already taken: connects to it
// stay under way, as to a reader that does not answer, until they time out.
struct FullListener {
    Listener listener = Listener::open();
    harness::Fd queued;
    FullListener();
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

// An int socket option's value, -1 when it can't be read.
int socket_option(int fd, int level, int name);

bool write_all(int fd, const Bytes &bytes);
// Exactly n bytes, or fewer when the peer closed or timeout_ms passed.
Bytes read_exactly(int fd, std::size_t n, int timeout_ms);
// True when fd yields the end of the stream (or a reset) within timeout_ms.
bool reads_eof(int fd, int timeout_ms);

// Runs fn in a forked child and returns what it wrote to standard output.
std::string capture_stdout(const std::function<void()> &fn, int timeout_ms = 15000);

// The monitor's SEND lines for its start-up sequence, all writes whole.
extern const std::vector<std::string> STARTUP_SEND_LINES;

// Folder of the project's built programs (tag-monitor, reader-sim).
std::string bin_dir();

// CI=true: a test that cannot have what it needs fails rather than skips
// (CI runs as root with every tool installed).
bool under_ci();

// A tmpfs of size (say "4m") mounted on dir in a mount namespace of this
// process's own, seen by it and its children only and gone with them, so
// that a test can fill a disk. Returns why not, or an empty text once
// mounted.
std::string mount_small_tmpfs(const std::string &dir, const std::string &size);

} // namespace test
