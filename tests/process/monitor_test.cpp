/*
 * Checks the monitor's printing, its connection handling and its output handling. The first tests
 * call monitor_print_frame in this process on a zero-padded buffer and compare the captured line.
 * Later ones run tag_monitor in a child process while the test plays the reader on a loopback
 * listener, writing frames to the socket and comparing the lines that come out of the child.
 * MonitorSession ties those ends together, and the start-up frames and SEND lines come first, so a
 * test has to account for them before it compares what follows. Failures of output, memory, /dev
 * or setsockopt are set up inside the child before the monitor starts, which keeps them out of the
 * test process.
 */
#include "monitor.h"
#include "seccomp_filter.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using test::Bytes;
using test::Fd;
using test::hex;
using test::numbered_report;

namespace {

using Buffer = std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

// The monitor's frame buffer after a receive: the frame, then zeros.
Buffer buffer_with(const Bytes &frame) {
    // Zero-filled because a short report makes the printer read past the frame's end, where the
    // expected lines show zeros. The copy has no bounds check: frame must fit in
    // QUORVIN_FRAME_BUFFER_SIZE.
    Buffer buffer{};
    std::copy(frame.begin(), frame.end(), buffer.begin());
    return buffer;
}

std::string printed(const Bytes &frame) {
    // The frame's size is passed separately because the buffer is longer than the frame; it
    // becomes the number in "RECV [n]".
    return test::capture_stdout(
        [&] { monitor_print_frame(buffer_with(frame), static_cast<int>(frame.size())); });
}

Bytes frame_from(const std::string &payload_hex) {
    // payload_hex starts at the code byte. compose puts 00 and the payload length in front and two
    // CRC bytes behind, so a payload of 8 bytes gives a frame of 12.
    return test::compose(hex(payload_hex));
}

// A 0x97 report with LEN 31: EPC 01..0C, the given signal bytes, TID A1..AC.
Bytes report_with_signal(const std::string &signal_hex) {
    // LEN is 1 + 3 + 12 + 2 + 1 + 12 = 31 and the frame 35 bytes. Counted from 0 in the frame, the
    // EPC is at 6 to 17, the signal at 18 and 19 and the TID at 21 to 32.
    return frame_from("97 000000 0102030405060708090A0B0C " + signal_hex +
                      " 00 A1A2A3A4A5A6A7A8A9AAABAC");
}

const Bytes REPORT = hex(test::SAMPLE_REPORT);
// What REPORT and report_with_signal() print up to the RSSI; the TID comes first in the line
// although it comes last in the frame.
const char *const IDS = "TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:0102030405060708090A0B0C";
const char *const ZERO_IDS = "TID:000000000000000000000000 EPC:000000000000000000000000";

// Eight frames, 64 bytes in all, each made of 00, LEN, LEN payload bytes and two CRC bytes: the
// first is 00, 01, the payload 61 and the CRC 07 46.
const std::string STARTUP_WIRE = "00 01 61 07 46  00 04 65 10 01 05 C2 AC  00 04 63 19 01 04 3A 1D "
                                 "00 04 63 14 01 01 BA E4  00 05 65 12 02 01 02 66 BF "
                                 "00 05 63 65 02 03 21 C7 71  00 02 60 04 C0 35 "
                                 "00 07 97 88 05 01 06 00 08 BB 33";

// The monitor in a child process, connected to a listener the test plays the reader on.
struct MonitorSession {
    // The order of these three members matters: they are initialised as declared, and the child
    // needs the listener's port before it starts, while the accept needs both the listener and the
    // running child.
    test::Listener listener = test::Listener::open();
    test::Child monitor;
    // Empty when no connection came within 10 seconds, so a test checks it before use. The
    // reconnect tests put the next accepted connection here, which lets expect_startup() and
    // send() work on it.
    Fd reader;

    // setup runs in the child before the monitor starts.
    explicit MonitorSession(const std::function<void()> &setup = {}, bool capture_stderr = false)
        : monitor(test::Child::run(
              // The child lets go of the listener so that stopping it here refuses connects.
              [port = listener.port, fd = listener.fd.get(), &setup] {
                  close(fd);
                  // An empty std::function throws when called, and the default argument is an
                  // empty one.
                  if (setup) {
                      setup();
                  }
                  return tag_monitor("127.0.0.1", port);
              },
              capture_stderr)),
          reader(listener.accept(10000)) {}

    // Checks the start-up frames on the wire and their SEND lines.
    void expect_startup() {
        // ASSERT_TRUE returns from this method only, not from the test that called it.
        ASSERT_TRUE(reader) << "the monitor did not connect";
        const Bytes wire = hex(STARTUP_WIRE);
        EXPECT_EQ(test::read_exactly(reader.get(), wire.size(), 5000), wire);
        for (const auto &expected : test::STARTUP_SEND_LINES) {
            // The lines are consumed here, so the next line a test reads is the first one after
            // start-up. A missing line is compared as "<no line>".
            EXPECT_EQ(monitor.out().next(5000).value_or("<no line>"), expected);
        }
    }

    void send(const Bytes &bytes) const { ASSERT_TRUE(test::write_all(reader.get(), bytes)); }

    std::vector<std::string> lines(std::size_t count) { return monitor.out().take(count, 5000); }
};

} // namespace

// The number in brackets counts the whole frame, not LEN: a payload of 8 bytes prints as [12]. The
// line ends in a space, since one follows each byte.
TEST(RecvLine, EveryByteOfTheFrameInUpperCaseHex) {
    EXPECT_EQ(printed(hex("00 01 5A 87 DF")), "RECV [5] => 00 01 5A 87 DF \n");
    // A 00 and a 97 inside the payload, high bytes, and the CRC 65 53 at the end.
    EXPECT_EQ(printed(frame_from("61 00 97 FF 80 0A 01 7F")),
              "RECV [12] => 00 08 61 00 97 FF 80 0A 01 7F 65 53 \n");
}

TEST(TagReport, PrintsThePresentLine) {
    struct Case {
        const char *name;
        Bytes frame;
        std::string line;
    };
    // The short frames show where the CRC lands. It sits at bytes 3 and 4 with LEN 1 and at 4 and
    // 5 with LEN 2, both before the EPC at 6; with LEN 4 it is at 6 and 7 and is printed as the
    // EPC's first two bytes.
    const Case cases[] = {
        {"the 35-byte example", REPORT, std::string(IDS) + " RSSI:11"},
        {"all zero", frame_from("97" + std::string(60, '0')), std::string(ZERO_IDS) + " RSSI:-50"},
        {"LEN 1", hex("00 01 97 05 72"), std::string(ZERO_IDS) + " RSSI:-50"},
        {"LEN 2, CRC bytes before the EPC", frame_from("97 FF"),
         std::string(ZERO_IDS) + " RSSI:-50"},
        {"LEN 4, CRC bytes in the EPC", hex("00 04 97 00 00 00 AD D9"),
         "TID:000000000000000000000000 EPC:ADD900000000000000000000 RSSI:-50"},
        {"bytes that are not read",
         frame_from("97 FFFFFF 0102030405060708090A0B0C 3039 FF "
                    "A1A2A3A4A5A6A7A8A9AAABAC FFFFFFFF"),
         std::string(IDS) + " RSSI:11"},
        {"upper-case digits, two per byte",
         frame_from("97 000000 ABCDEF0A0B0C00010203FEFF 0000 00 "
                    "0F1E2D3C4B5A69788796A5B4"),
         "TID:0F1E2D3C4B5A69788796A5B4 EPC:ABCDEF0A0B0C00010203FEFF RSSI:-50"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printed(c.frame), "PRESENT => " + c.line + "\n") << c.name;
    }
}

TEST(TagReport, ShortReportReadsItsCrcAsTheSignalValue) {
    // LEN 16: bytes 18 and 19 are the CRC, 70 62; trunc((28770 / 1000.0 - 10.0) * 5.0) = 93.
    const Bytes len16 = frame_from("97 000000 0102030405060708090A0B0C");
    // Pins the CRC that the expected RSSI is worked out from; without this a change in compose
    // would show up only as a puzzling signal value.
    ASSERT_EQ(test::dump(len16), "00 10 97 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 70 62 ");
    EXPECT_EQ(printed(len16),
              "PRESENT => TID:000000000000000000000000 EPC:0102030405060708090A0B0C RSSI:93\n");
}

TEST(TagReport, RssiScaleTruncatesTowardZero) {
    // The raw value is big-endian: 30 39 is 12345, (12.345 - 10) * 5 = 11.725, cut to 11. Several
    // rows give a whole number on paper but fall just short of it in binary floating point: 26 48
    // is 9800, on paper -1, yet it prints 0. Rounding, or integer arithmetic, would change those
    // rows.
    const struct {
        const char *bytes;
        int rssi;
    } cases[] =
        {
            {"00 00", -50}, {"00 01", -49}, {"01 00", -48}, {"13 EC", -24},
            {"26 48", 0},   {"27 10", 0},   {"27 D8", 0},   {"30 39", 11},
            {"FF FF", 277}, {"1C E8", -12}, // raw 7400, just short of -37
            {"87 F0", 123},                 // raw 34800, just short of 124
        };
    for (const auto &c : cases) {
        EXPECT_EQ(printed(report_with_signal(c.bytes)),
                  std::string("PRESENT => ") + IDS + " RSSI:" + std::to_string(c.rssi) + "\n")
            << c.bytes;
    }
}

TEST(TagReport, OnlyCode97IsATagReport) {
    // 96 and 98 are the neighbours of 97, 17 differs from it in the top bit alone, and 61 is
    // decimal 97 in hex, so a masked, ranged or decimal comparison would be noticed. The rest of
    // the payload is that of a full report.
    for (const char *code : {"17", "96", "98", "61"}) {
        const Bytes frame =
            frame_from(std::string(code) + " 000000 0102030405060708090A0B0C 3039 00 "
                                           "A1A2A3A4A5A6A7A8A9AAABAC");
        EXPECT_EQ(printed(frame), "RECV [35] => " + test::dump(frame) + "\n") << code;
    }
}

// A first connect that fails ends the monitor with a line and status 255. Once a connection has
// been made, failed attempts are silent and repeated, as the Reconnect tests show.
TEST(Monitor, ConnectFailedWhenNothingListens) {
    const int port = test::unused_port();
    test::Child monitor = test::Child::run([port] { return tag_monitor("127.0.0.1", port); });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code(status), 255);
}

TEST(Monitor, ConnectFailedWhenNoSocketCanBeMade) {
    const auto listener = test::Listener::open();
    test::Child monitor = test::Child::run([port = listener.port] {
        // The limit bounds the number a new descriptor may get, not how many are open. With 0, 1
        // and 2 in use, socket() fails with EMFILE, while descriptors opened earlier stay usable.
        const rlimit three{3, 3}; // standard streams only
        setrlimit(RLIMIT_NOFILE, &three);
        return tag_monitor("127.0.0.1", port);
    });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code(status), 255);
    // A wait of 0 is enough: the monitor has ended, so a connection it had made would already be
    // queued.
    EXPECT_FALSE(listener.accept(0));
}

TEST(Monitor, WholeTranscriptAgainstAScriptedReader) {
    MonitorSession session;
    session.expect_startup();
    const Bytes &report = REPORT;
    Bytes script = hex("00 02 61 00 C6 2D"); // a reply
    script.insert(script.end(), report.begin(), report.end());
    // Noise, then a 00 with length 0, then two real frames. This puts three 00 bytes in a row
    // before 01 5A, and only the last of them starts a frame that is printed.
    for (const char *bytes : {"FF 13 37", "00 00", "00 01 5A 87 DF", "00 01 97 05 72"}) {
        const Bytes more = hex(bytes);
        script.insert(script.end(), more.begin(), more.end());
    }
    // 1 + 254 = 255 payload bytes, the largest LEN one byte can hold. The frame prints nothing,
    // and the report sent after it must still be recognised.
    const Bytes oversize = frame_from("96" + std::string(2 * 254, 'E'));
    script.insert(script.end(), oversize.begin(), oversize.end());
    script.insert(script.end(), report.begin(), report.end());
    ASSERT_TRUE(test::write_all(session.reader.get(), script));

    const std::vector<std::string> expected = {
        "RECV [6] => 00 02 61 00 C6 2D ",
        std::string("PRESENT => ") + IDS + " RSSI:11",
        "RECV [5] => 00 01 5A 87 DF ",
        std::string("PRESENT => ") + ZERO_IDS + " RSSI:-50",
        std::string("PRESENT => ") + IDS + " RSSI:11",
    };
    EXPECT_EQ(session.lines(expected.size()), expected);
    // The comparison above covers the lines up to the last report; this wait covers anything
    // printed late.
    EXPECT_EQ(session.monitor.out().next(300), std::nullopt) << "nothing more";
    EXPECT_TRUE(session.monitor.running());
}

TEST(Monitor, ASilentReaderIsWaitedForQuietly) {
    MonitorSession session;
    session.expect_startup();
    // Taken after start-up, so that only the time spent waiting is measured.
    const double cpu_before = session.monitor.cpu_seconds();
    // Three expired byte waits: no line, no reconnect, next to no CPU.
    EXPECT_EQ(session.monitor.out().next(6500), std::nullopt);
    EXPECT_TRUE(session.monitor.running());
    // A connection that had been dropped and made again would be waiting in the listener's queue.
    EXPECT_FALSE(session.listener.accept(0));
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.5);
}

TEST(Monitor, ShorterFrameAfterALongerOneShowsNothingOfIt) {
    MonitorSession session;
    session.expect_startup();
    // Code 61, so it is printed as a RECV line, but its bytes lie where a report has its EPC,
    // signal and TID. If they stayed in the buffer, the 8-byte report after it would show
    // EPC:ADD9030405060708090A0B0C, the old TID and RSSI:11.
    const Bytes longer =
        frame_from("61 000000 0102030405060708090A0B0C 3039 00 A1A2A3A4A5A6A7A8A9AAABAC");
    Bytes script = longer;
    const Bytes report = hex("00 04 97 00 00 00 AD D9");
    script.insert(script.end(), report.begin(), report.end());
    ASSERT_TRUE(test::write_all(session.reader.get(), script));
    EXPECT_EQ(session.lines(2),
              (std::vector<std::string>{
                  "RECV [35] => " + test::dump(longer),
                  "PRESENT => TID:000000000000000000000000 EPC:ADD900000000000000000000 RSSI:-50",
              }));
}

namespace {

void reset_connection(Fd &fd) {
    // Lingering switched on with a time of 0 makes the close send a reset instead of an orderly
    // end, so the option has to be set before fd.reset().
    const linger abort{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

std::size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace

TEST(Reconnect, AClosedConnectionIsMadeAgainWithItsStartupSequence) {
    MonitorSession session;
    session.expect_startup();
    session.send(REPORT);
    const std::string present = std::string("PRESENT => ") + IDS + " RSSI:11";
    EXPECT_EQ(session.lines(1), std::vector<std::string>{present});

    // A plain close, so the monitor sees the end of the stream here rather than a reset.
    session.reader.reset();
    EXPECT_EQ(session.monitor.out().next(5000), "CONNECTION LOST");
    // The monitor sends its start-up sequence again on the new connection, so the reader has to be
    // replaced before expect_startup() runs a second time.
    session.reader = session.listener.accept(10000);
    session.expect_startup();
    session.send(REPORT);
    EXPECT_EQ(session.lines(1), std::vector<std::string>{present});
    EXPECT_FALSE(session.listener.accept(0)) << "one connection at a time";
}

TEST(Reconnect, AReaderThatResetsAtOnceIsRetriedWithAGrowingPause) {
    MonitorSession session;
    // The first connection is a good one: a reset that races the very first
    // connect could rightly end the monitor with "CONNECT FAILED".
    session.expect_startup();
    const double cpu_before = session.monitor.cpu_seconds();
    reset_connection(session.reader);
    // The pauses before the attempts are 1, 2 and 4 seconds: a window of
    // 6.5 seconds holds two attempts, and a spinning monitor would show many.
    int attempts = 0;
    // Added up, the pauses put the attempts at about 1 and 3 seconds after the reset and the next
    // at 7, outside the window.
    const auto window_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            window_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // The wait shrinks with the time left, so the loop ends on time however many attempts
        // arrive. An empty result means that the time ran out, and the check above then leaves the
        // loop.
        Fd next = session.listener.accept(static_cast<int>(left.count()));
        if (next) {
            ++attempts;
            reset_connection(next);
        }
    }
    // Two attempts are expected; one more or one fewer is accepted to allow for scheduling delays.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 3);
    EXPECT_TRUE(session.monitor.running());
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.5);

    // The monitor would go on retrying, so it has to be killed for its output to reach an end that
    // rest() can read up to.
    session.monitor.signal(SIGKILL);
    const auto lines = session.monitor.out().rest(5000);
    // A reset may also reach an attempt before its connect is complete: that
    // attempt failed, and failed attempts print nothing.
    EXPECT_GE(count_of(lines, "CONNECTION LOST"), 1u);
    // The extra one is the first, good connection: with two attempts there are at most three
    // losses.
    EXPECT_LE(count_of(lines, "CONNECTION LOST"), static_cast<std::size_t>(attempts) + 1);
    for (const auto &line : lines) {
        // SEND lines are allowed because the monitor can write start-up frames before it notices
        // the reset. rfind with position 0 tests for a prefix.
        EXPECT_TRUE(line == "CONNECTION LOST" || line.rfind("SEND [", 0) == 0) << line;
    }
}

TEST(Reconnect, AReaderThatIsGoneForAWhileIsFoundAgain) {
    MonitorSession session;
    session.expect_startup();
    // Stopped before the connection is closed, so that the monitor's first new attempt already
    // finds nobody listening. This relies on the child having closed its own copy of the listening
    // socket.
    session.listener.stop();
    session.reader.reset();
    EXPECT_EQ(session.monitor.out().next(5000), "CONNECTION LOST");
    // Refused attempts after 1 and 3 seconds print nothing.
    EXPECT_EQ(session.monitor.out().next(3500), std::nullopt);
    // The same port has to be listening again, as it is the one the monitor was given. About 3.5
    // seconds have passed and the next attempt comes at about 7, well inside the 15 seconds
    // allowed below.
    session.listener.resume();
    session.reader = session.listener.accept(15000);
    session.expect_startup();
    session.send(REPORT);
    EXPECT_EQ(session.lines(1),
              std::vector<std::string>{std::string("PRESENT => ") + IDS + " RSSI:11"});
}

// ---- Standard descriptors and output ----

namespace {

std::string present_line(std::uint8_t n) {
    // 24 hex digits and the terminating zero. n is the first EPC byte: 3 gives
    // 030102030405060708090A0B, the line expected for numbered_report(3).
    char epc[25];
    std::snprintf(epc, sizeof epc, "%02X0102030405060708090A0B", n);
    return std::string("PRESENT => TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:") + epc + " RSSI:0";
}

void redirect_stdout(int fd) {
    // Takes over fd. Both descriptors share one open file, so flags such as O_APPEND carry over,
    // and after the close standard output is the only one of the two left.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

} // namespace

TEST(Output, OnlyRealFramesArePrinted) {
    MonitorSession session;
    session.expect_startup();
    Bytes bad = numbered_report(4);
    // Inverting the last CRC byte is certain to change it, so report 4 has no line among those
    // expected.
    bad.back() ^= 0xFF;
    Bytes long_payload(255, 0x00); // LEN 255: legal, but longer than the buffer
    // The other 155 bytes stay 00, so the tail is full of bytes that look like the start of a
    // frame. None of them may produce a line or swallow report 3, which follows.
    std::fill_n(long_payload.begin(), 100, 0x96);
    const Bytes long_frame = test::compose(long_payload);
    // Read as a frame, 00 03 claims AA BB 00 as payload and 01 5A as CRC, which takes in the first
    // three bytes of the real frame. The real one is still expected, so bytes of a rejected frame
    // have to be searched again.
    Bytes script = hex("FF 00 03 AA BB 00 01 5A 87 DF"); // a stray 00 before a real frame
    const std::vector<Bytes> more = {
        numbered_report(1), hex("00 01 97 12 34"), // a made-up 0x97 frame
        numbered_report(2), bad,                   // a wrong CRC
        long_frame,         numbered_report(3)};   // too long, 00 in its tail
    for (const Bytes &part : more) {
        script.insert(script.end(), part.begin(), part.end());
    }
    session.send(script);
    const std::vector<std::string> expected = {"RECV [5] => 00 01 5A 87 DF ", present_line(1),
                                               present_line(2), present_line(3)};
    EXPECT_EQ(session.lines(expected.size()), expected);
    EXPECT_EQ(session.monitor.out().next(300), std::nullopt) << "nothing more";
}

TEST(Output, AClosedStandardOutputNeverReachesTheReader) {
    // With descriptor 1 free, the next descriptor opened would get that number. Were it the
    // socket, the printed lines would go to the reader among the frames.
    MonitorSession session([] { close(STDOUT_FILENO); });
    ASSERT_TRUE(session.reader);
    // expect_startup() does not fit here: it also waits for SEND lines, and this child has closed
    // its standard output.
    const Bytes wire = hex(STARTUP_WIRE);
    EXPECT_EQ(test::read_exactly(session.reader.get(), wire.size(), 5000), wire);
    EXPECT_EQ(test::read_exactly(session.reader.get(), 1, 500), Bytes{})
        << "the start-up frames and nothing else";
    EXPECT_TRUE(session.monitor.running());
}

// ---- What ends the monitor when standard output fails ----

// The program's one heap allocation, made to fail on request: the stream
// that stands for standard output. Every other call goes to the C library.
namespace {
// Set in the child by one table case, so the test process and the children of other cases keep it
// false.
bool fail_fopencookie = false;
} // namespace

extern "C" FILE *fopencookie(void *cookie, const char *mode,
                             cookie_io_functions_t functions) noexcept {
    if (fail_fopencookie) {
        errno = ENOMEM;
        return nullptr;
    }
    using Real = FILE *(*)(void *, const char *, cookie_io_functions_t);
    // RTLD_NEXT finds the definition that comes after this one, the C library's; calling
    // fopencookie by name here would recurse. The lookup is made once, on the first call that is
    // not made to fail.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fopencookie"));
    return real(cookie, mode, functions);
}

namespace {

void write_text(const char *path, const std::string &text) {
    const Fd fd(open(path, O_WRONLY | O_CLOEXEC));
    // The text has to go out in a single write, because the kernel accepts a uid_map or gid_map
    // only once; a short write therefore counts as failure.
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(98);
    }
}

// A mount namespace of this process's own, private, where it may mount:
// directly as root, through a user namespace otherwise. False when the
// machine allows neither.
bool enter_private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the new user namespace exists: inside it, until the maps are written,
        // getuid() and getgid() return the overflow ids instead.
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups has been denied. For user
        // 1000 the uid map reads "0 1000 1": id 0 inside is 1000 outside, for a range of one id.
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + uid + " 1");
        write_text("/proc/self/gid_map", "0 " + gid + " 1");
    }
    // Marked private for the whole tree, since mounts made under a shared mount would spread to
    // the namespace this one was copied from.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Run in the child, whose mount namespace is its own: /dev holds nothing.
void hide_dev() {
    // A second namespace, below the one the test process entered, so that the empty /dev is seen
    // by this child alone and later cases can still open /dev/full.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=4k") != 0) {
        _exit(97);
    }
}

// Standard output on a pipe whose reading end is closed, SIGPIPE as given.
void stdout_to_closed_pipe(sighandler_t sigpipe) {
    // Set explicitly, because a child inherits an ignored signal. It decides whether the first
    // write to the pipe fails with EPIPE or kills the process.
    std::signal(SIGPIPE, sigpipe);
    int fds[2];
    if (pipe(fds) == 0) {
        close(fds[0]);
        redirect_stdout(fds[1]);
    }
}

// Used with regex_match, so the whole line has to fit: a report cut off in its TID does not. There
// is no form for RECV lines, because the table's reader sends only tag reports.
const std::regex LINE_FORMAT("(SEND \\[[0-9]+\\] => ([0-9A-F]{2} )+)|(PRESENT => TID:[0-9A-F]{24} "
                             "EPC:[0-9A-F]{24} RSSI:-?[0-9]+)");

} // namespace

TEST(Output, FailuresOfStandardOutputAsATable) {
    // The tests run as separate processes: this one's mounts are its own.
    if (!enter_private_mounts()) {
        // On a machine without mount namespaces the test is skipped, but where CI is set it fails,
        // so the table cannot go unrun there unnoticed.
        if (std::getenv("CI") == nullptr) {
            GTEST_SKIP() << "no mount namespace can be made here";
        }
        FAIL() << "no mount namespace: " << strerror(errno);
    }
    // A writable array, because mkdtemp replaces the six X in place; the paths below have to be
    // built after that.
    char folder[] = "/tmp/tag-monitor-full-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // One page: the file fills after about fifty lines.
    ASSERT_EQ(mount("tmpfs", folder, "tmpfs", 0, "size=4k"), 0) << strerror(errno);
    const std::string file = std::string(folder) + "/out";

    const std::string no_space = "tag-monitor: write to standard output: No space left on device";
    struct Case {
        const char *name;
        std::function<void()> setup; // in the child, before the monitor starts
        bool reader;                 // a reader listens
        // Negative values keep signals apart from exit codes: -SIGPIPE is checked with WTERMSIG,
        // the others with exit_code.
        int status;                  // exit status, or -signal
        std::vector<std::string> message;
        bool connects; // the monitor connects before it ends
    };
    const std::vector<Case> cases = {
        {"a closed pipe, SIGPIPE ignored: quietly",
         [] { stdout_to_closed_pipe(SIG_IGN); },
         true, MONITOR_OUTPUT_FAILED, {}, true},
        {"a closed pipe, SIGPIPE as it comes: by the signal",
         [] { stdout_to_closed_pipe(SIG_DFL); },
         true, -SIGPIPE, {}, true},
        {"/dev/full", [] { redirect_stdout(open("/dev/full", O_WRONLY)); }, true,
         MONITOR_OUTPUT_FAILED, {no_space}, true},
        {"/dev/full and no reader: 74 over 255, CONNECT FAILED is a line too",
         [] { redirect_stdout(open("/dev/full", O_WRONLY)); }, false, MONITOR_OUTPUT_FAILED,
         {no_space}, false},
        {"a regular file on a filesystem that fills up",
         [&file] { redirect_stdout(open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)); },
         true, MONITOR_OUTPUT_FAILED, {no_space}, true},
        {"standard output closed and /dev/null missing: before any connect",
         [] {
             // The monitor opens /dev/null for a standard descriptor it finds closed. With nothing
             // in /dev that open fails with ENOENT, which gives the message below.
             hide_dev();
             close(STDOUT_FILENO);
         },
         true, MONITOR_NO_STANDARD_DESCRIPTORS,
         {"tag-monitor: open /dev/null for a closed standard descriptor: No such file or "
          "directory"},
         false},
        {"no memory for the output stream", [] { fail_fopencookie = true; }, true,
         MONITOR_NO_OUTPUT_STREAM, {"tag-monitor: set up standard output: Cannot allocate memory"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = test::Listener::open();
        // Without a reader the monitor is pointed at a port where nothing listens. The listener
        // stays open but unused, so the accept below comes back empty.
        const int port = c.reader ? listener.port : test::unused_port();
        test::Child monitor = test::Child::run(
            [&c, port, fd = listener.fd.get()] {
                close(fd);
                // Runs in the child, so the redirected descriptor, the signal setting and the
                // allocation flag end with that case.
                c.setup();
                return tag_monitor("127.0.0.1", port);
            },
            true);
        // When no connection is expected the full wait is spent, hence the shorter one.
        const Fd reader = listener.accept(c.connects ? 5000 : 500);
        EXPECT_EQ(static_cast<bool>(reader), c.connects);
        if (reader) {
            // The first command goes out before its SEND line can fail.
            EXPECT_EQ(test::read_exactly(reader.get(), 5, 5000), hex("00 01 61 07 46"));
            Bytes reports;
            // A printed report is 76 bytes with its newline, so 200 of them make 15,200 bytes, far
            // beyond the 4,096 the small filesystem holds.
            for (int i = 0; i < 200; ++i) {
                const Bytes one = numbered_report(static_cast<std::uint8_t>(i));
                reports.insert(reports.end(), one.begin(), one.end());
            }
            // The result is left unchecked because the monitor may end, and close the connection,
            // before it has taken in the reports.
            test::write_all(reader.get(), reports);
        }
        const auto status = monitor.wait(10000);
        ASSERT_TRUE(status) << "still running";
        if (c.status < 0) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == -c.status) << *status;
        } else {
            EXPECT_EQ(test::exit_code(status), c.status) << *status;
        }
        // An empty list demands silence on standard error, which is how the closed-pipe cases
        // differ from the full-device ones.
        EXPECT_EQ(monitor.err().rest(2000), c.message);
    }

    // The full file holds whole lines only, and was filled.
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A full page less one cut report is about 4,020 bytes, so 3,000 leaves slack yet still shows
    // that the file ran up to the limit.
    EXPECT_GT(text.size(), 3000u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a partial line was left";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // getline has removed the newline, and LINE_FORMAT has none. The space that ends a SEND
        // line is part of its pattern.
        EXPECT_TRUE(std::regex_match(line, LINE_FORMAT)) << line;
    }
    umount(folder);
    rmdir(folder);
}

TEST(Output, APartialLineIsCutOnlyWhenItEndsTheFile) {
    char path[] = "/tmp/tag-monitor-cut-XXXXXX";
    const Fd ours(mkstemp(path));
    ASSERT_TRUE(ours);
    // The file lives on through the open descriptor and disappears when that is closed, however
    // the test ends.
    unlink(path);
    const std::string whole = "SEND [5] => 00 01 61 07 46 \n";
    const std::string part = "PRESENT => TID:A1";
    auto put = [](int fd, const std::string &text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    auto contents = [&] {
        std::string text(4096, '\0');
        // pread leaves the file offset alone, which matters because the writes through ours
        // continue from that offset.
        text.resize(static_cast<std::size_t>(pread(ours.get(), text.data(), text.size(), 0)));
        return text;
    };
    put(ours.get(), whole + part);
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), part.size()), MONITOR_CUT_DONE);
    // The file was 28 + 17 = 45 bytes long and is back to the 28 of the whole line.
    EXPECT_EQ(contents(), whole);
    // The next line follows the whole ones.
    put(ours.get(), whole);
    // ours does not append, so this also shows that its offset went back from 45 to 28. Left at
    // 45, the second line would have followed a gap of 17 zero bytes.
    EXPECT_EQ(contents(), whole + whole);

    // Another writer appended after the partial line: nothing is cut.
    put(ours.get(), part);
    // The name is already unlinked, so the file is reopened through /proc. Unlike dup, this gives
    // an open file with an offset of its own, as a second writer would have.
    const Fd other(open(("/proc/self/fd/" + std::to_string(ours.get())).c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(other);
    put(other.get(), "another writer's line\n");
    // The last 17 bytes of the file now belong to the other writer's line, so cutting by length
    // alone would destroy part of it.
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), part.size()), MONITOR_CUT_NOTHING);
    EXPECT_EQ(contents(), whole + whole + part + "another writer's line\n");

    // Not a regular file, or nothing partial: nothing to cut.
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), 0), MONITOR_CUT_NOTHING);
    auto [a, b] = test::socket_pair();
    EXPECT_EQ(monitor_cut_partial_line(a.get(), 3), MONITOR_CUT_NOTHING);
}

TEST(Output, ANonBlockingStandardOutputLosesNoLine) {
    MonitorSession session([] { fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK); });
    ASSERT_TRUE(session.reader);
    // 3,000 lines of 76 bytes are 228,000 bytes, several times the 65,536 a Linux pipe holds by
    // default.
    constexpr int reports = 3000;
    Bytes script;
    for (int i = 0; i < reports; ++i) {
        // The number wraps after 255, so report 256 looks like report 0; the check at the end
        // applies the same cast.
        const Bytes one = numbered_report(static_cast<std::uint8_t>(i));
        script.insert(script.end(), one.begin(), one.end());
    }
    session.send(script);
    // Let the pipe fill up before reading: the monitor must wait, not drop.
    const int out = session.monitor.out_fd();
    int waiting = 0;
    // Polls for up to about 10 seconds. The limit of 60,000 lies a little under the default pipe
    // size, so it is reached even if the last bytes stay unfilled.
    for (int tick = 0; tick < 1000 && waiting < 60000; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // FIONREAD reports how many bytes wait in the pipe without taking them out, so the pipe
        // stays full for the measurement below.
        ioctl(out, FIONREAD, &waiting);
    }
    EXPECT_GE(waiting, 60000) << "the pipe never filled";
    // While the pipe stays full the monitor waits without using the
    // processor: a second of retrying at once would cost about a second.
    const double cpu_before = session.monitor.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(session.monitor.cpu_seconds() - cpu_before, 0.1) << "a busy wait";
    const auto lines = session.monitor.out().take(test::STARTUP_SEND_LINES.size() + reports, 10000);
    // Fatal, because the loop below indexes by position. The SEND lines are counted too, as
    // nothing has read them yet in this test.
    ASSERT_EQ(lines.size(), test::STARTUP_SEND_LINES.size() + reports);
    for (int i = 0; i < reports; ++i) {
        ASSERT_EQ(lines[test::STARTUP_SEND_LINES.size() + static_cast<std::size_t>(i)],
                  present_line(static_cast<std::uint8_t>(i)))
            << "report " << i;
    }
}

// ---- Keepalive ----

namespace {

// Makes every setsockopt of this process fail with EPERM.
void forbid_setsockopt() {
    // The two numbers that end a jump say how many instructions to skip when it matches and when
    // it does not. A matching architecture skips the first ALLOW; any other is allowed through,
    // since call numbers differ between architectures. Then setsockopt falls through to the error
    // and other calls skip over it to the last ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, test::SECCOMP_ARCH.value_or(0), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs an unprivileged process may not install a filter. A filter cannot be
    // removed again, so this belongs in a child; status 99 keeps a failed set-up apart from the
    // monitor's 255.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(99);
    }
}

} // namespace

TEST(Keepalive, AConnectionWithoutItCountsAsFailed) {
    if (const auto reason = test::seccomp_unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const auto listener = test::Listener::open();
    test::Child monitor = test::Child::run([port = listener.port] {
        forbid_setsockopt();
        return tag_monitor("127.0.0.1", port);
    });
    EXPECT_EQ(monitor.out().rest(10000), std::vector<std::string>{"CONNECT FAILED"});
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status);
    // Checked before the accept below: the monitor has ended by then, but a finished connection
    // stays in the listener's queue and can still be accepted.
    ASSERT_EQ(test::exit_code(status), 255);
    // It did connect, and closed the connection at once: nothing was sent.
    const Fd accepted = listener.accept(1000);
    ASSERT_TRUE(accepted);
    // The end of the stream has to be the first thing read, which rules out any start-up frame.
    EXPECT_TRUE(test::reads_eof(accepted.get(), 1000));
}
