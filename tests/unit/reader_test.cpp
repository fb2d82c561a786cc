/*
 * Drives the quorvin reader calls from outside and checks return values, the bytes on the wire and
 * the text on stdout. The first tests need no connection: they pin the CRC, the composing of
 * frames and the hex conversions that the sending and receiving tests rely on. Sending and
 * receiving run over a socket pair, where the test plays the reader, while opening and closing use
 * a listener on the loopback address. Receive tests write a stream, call the receive until nothing
 * is left and compare the frames found. A record whose fd is 0 counts as unconnected throughout.
 */
#include "frame.h"
#include "quorvin.h"
#include "support.h"
#include "tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using test::Bytes;
using test::cat;
using harness::Fd;
using test::hex;
using test::numbered_report;

namespace {

// Cuts the buffer to the length the call returns, so a comparison covers the whole frame and
// nothing after it. It takes text, unlike test::compose, which takes payload bytes.
Bytes compose(const std::string &text) {
    std::uint8_t frame[QUORVIN_FRAME_BUFFER_SIZE] = {};
    const int n = quorvin_compose(text.c_str(), frame, sizeof frame);
    return Bytes(frame, frame + n);
}

// A reader record on one end of a socket pair; the test plays the reader on the other.
struct Connected {
    // The pair owns both descriptors and the record only borrows the first. Calling quorvin_close
    // on this record would close a descriptor that the pair still holds.
    std::pair<Fd, Fd> pair = test::socket_pair();
    quorvin_reader reader{};
    Connected() { reader.fd = pair.first.get(); }
    int peer() const { return pair.second.get(); }
};

struct Received {
    int result;
    Bytes buffer;
};

// The buffer starts as zeros and comes back at full size whatever the result, so a test can see
// which bytes a receive wrote, even when it gave no frame.
Received receive(quorvin_reader &reader, int size = QUORVIN_FRAME_BUFFER_SIZE) {
    Bytes buffer(static_cast<std::size_t>(size), 0);
    const int result = quorvin_recv(&reader, buffer.data(), size);
    return {result, buffer};
}

// n must not be larger than the size of bytes; nothing checks it here.
Bytes head(const Bytes &bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// len counts the payload only. Start byte, length byte and two CRC bytes add four, so 251 gives a
// frame of 255 bytes. The filler 0x5A puts no 00 into the payload that could pass for a start
// byte.
Bytes frame_of_length(int len) {
    return test::compose(Bytes(static_cast<std::size_t>(len), 0x5A));
}

// Command text and its frame: 00, the payload length, the payload, then the CRC with its high byte
// first. "65100105" is four bytes, so the length is 04 and the frame has 8 bytes. The startup test
// expects them on the wire in this order.
const std::pair<const char *, const char *> STARTUP_FRAMES[] = {
    {"61", "00 01 61 07 46"},
    {"65100105", "00 04 65 10 01 05 C2 AC"},
    {"63190104", "00 04 63 19 01 04 3A 1D"},
    {"63140101", "00 04 63 14 01 01 BA E4"},
    {"6512020102", "00 05 65 12 02 01 02 66 BF"},
    {"6365020321", "00 05 63 65 02 03 21 C7 71"},
    {"6004", "00 02 60 04 C0 35"},
    {"97880501060008", "00 07 97 88 05 01 06 00 08 BB 33"},
};

} // namespace

TEST(Crc, CheckValueTableAndEmptyInput) {
    const std::string check = "123456789";
    EXPECT_EQ(_quorvin_crc(reinterpret_cast<const std::uint8_t *>(check.data()), check.size()),
              0xFEE8);
    // A null pointer gives 0 even with a length of 9, so the length is not followed into memory.
    EXPECT_EQ(_quorvin_crc(nullptr, 9), 0);
    EXPECT_EQ(_quorvin_crc(hex("12").data(), 0), 0);
    EXPECT_EQ(_quorvin_crc_table[0], 0x0000);
    // Entry 1 is the polynomial itself. Entry 2 is 0x8005 shifted left, 0x1000A, which loses its
    // top bit and is XORed with the polynomial: 0x000A ^ 0x8005 = 0x800F.
    EXPECT_EQ(_quorvin_crc_table[1], 0x8005);
    EXPECT_EQ(_quorvin_crc_table[2], 0x800F);
    EXPECT_EQ(_quorvin_crc_table[3], 0x000A);
}

// The CRC starts from 0, so a leading 00 leaves it at 0 and the start byte may be counted in or
// left out. Running it on over the frame's own CRC ends at 0, which lets a receiver check a frame
// in one pass.
TEST(Crc, LeadingZeroChangesNothingAndFramesLeaveZeroResidue) {
    for (const auto &[text, expected] : STARTUP_FRAMES) {
        const Bytes frame = compose(text);
        EXPECT_EQ(_quorvin_crc(frame.data(), frame.size() - 2),
                  _quorvin_crc(frame.data() + 1, frame.size() - 3))
            << text;
        EXPECT_EQ(_quorvin_crc(frame.data() + 1, frame.size() - 1), 0) << text;
    }
}

// Two digits make one byte, and the length counts pairs, whether or not they convert. A single
// digit makes no pair, so "6" gives the same empty frame as "".
TEST(Compose, FromText) {
    const std::string digits300(300, '7');
    const struct {
        std::string text;
        const char *frame;
    } cases[] = {
        {"61", "00 01 61 07 46"}, {"615", "00 01 61 07 46"}, // an odd last digit is ignored
        {"6a", "00 01 6A 87 7F"}, {"6A", "00 01 6A 87 7F"},
        {"G6", "00 01 00 86 03"}, // converts nothing: the byte stays 0
        {"6G", "00 01 06 86 17"}, // one digit
        {"", "00 00 00 00"},      {"6", "00 00 00 00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compose(c.text), hex(c.frame)) << '"' << c.text << '"';
    }
    // 300 digits would be 150 bytes, but the payload stops at 128 (0x80): 128 + 4 = 132 bytes. The
    // payload fills indexes 2 to 129, so index 129 is its last byte.
    const Bytes longest = compose(digits300);
    ASSERT_EQ(longest.size(), 132u);
    EXPECT_EQ(longest[1], 0x80);
    EXPECT_EQ(longest[129], 0x77);
}

// Four payload bytes need a buffer of 8. With 7 the call returns 0 and writes nothing, which the
// 0xEE filler shows.
TEST(Compose, FromBytesNeedsRoomForTheWholeFrame) {
    const Bytes payload = hex("65 10 01 05");
    Bytes seven(7, 0xEE);
    EXPECT_EQ(quorvin_compose_bin(payload.data(), 4, seven.data(), 7), 0);
    EXPECT_EQ(seven, Bytes(7, 0xEE));
    Bytes eight(8);
    EXPECT_EQ(quorvin_compose_bin(payload.data(), 4, eight.data(), 8), 8);
    EXPECT_EQ(eight, hex("00 04 65 10 01 05 C2 AC"));
    Bytes empty(4, 0xEE);
    EXPECT_EQ(quorvin_compose_bin(nullptr, 0, empty.data(), 4), 4);
    EXPECT_EQ(empty, hex("00 00 00 00"));
    // 255 is the most that the single length byte can hold, and it gives a frame of 259 bytes.
    Bytes big(260);
    EXPECT_EQ(quorvin_compose_bin(Bytes(255, 1).data(), 255, big.data(), 260), 259);
    EXPECT_EQ(big[1], 255);
}

// The last argument limits the bytes written, and the result counts pairs used. These calls share
// out on purpose: the 6A that the second one expects was left there by the first.
TEST(HexHelpers, H2bLimits) {
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(h2b("6a6b6c", out, 2), 2);
    EXPECT_EQ(Bytes(out, out + 4), hex("6A 6B EE EE"));
    EXPECT_EQ(h2b("zz7f", out, 4), 2);
    EXPECT_EQ(Bytes(out, out + 2), hex("6A 7F")) << "a pair that converts nothing leaves its byte";
    EXPECT_EQ(h2b("123", out, 4), 1);
    EXPECT_EQ(h2b("1234", out, 0), 0);
}

// Each byte takes two characters and the text needs one more for the NUL, so 12 bytes need 25. A
// buffer of 4 holds one byte and its NUL; a second byte would need 5.
TEST(HexHelpers, B2hLimits) {
    const Bytes id = hex("01 02 03 04 05 06 07 08 09 0A 0B AB");
    char text[25];
    std::fill(std::begin(text), std::end(text), 'x');
    EXPECT_EQ(b2h(id.data(), 12, text, sizeof text), 24);
    EXPECT_STREQ(text, "0102030405060708090A0BAB");

    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(b2h(id.data(), 12, small, 2), 0);
    EXPECT_EQ(std::string(small, 4), "xxxx") << "nothing fits: untouched, not even a NUL";
    EXPECT_EQ(b2h(id.data(), 12, small, 4), 2);
    EXPECT_STREQ(small, "01");
    EXPECT_EQ(b2h(id.data(), 0, small, 4), 0);
}

TEST(HexHelpers, DumpPrintsEveryByteWithATrailingBlank) {
    const Bytes bytes = hex("00 97 FF 0A");
    EXPECT_EQ(test::capture_stdout([&] { quorvin_dump(bytes.data(), 4); }), "00 97 FF 0A \n");
    EXPECT_EQ(test::capture_stdout([&] { quorvin_dump(bytes.data(), 0); }), "\n");
}

// The peer sends no replies here, so this also shows that init returns 0 without them.
TEST(Reader, StartupSequenceGoesOutByteForByteWithSendLines) {
    Connected c;
    const std::string output = test::capture_stdout([&] { EXPECT_EQ(quorvin_init(&c.reader), 0); });
    std::string expected_lines;
    Bytes expected_wire;
    for (const auto &[text, frame] : STARTUP_FRAMES) {
        const Bytes bytes = hex(frame);
        expected_wire.insert(expected_wire.end(), bytes.begin(), bytes.end());
        expected_lines +=
            "SEND [" + std::to_string(bytes.size()) + "] => " + test::dump(bytes) + "\n";
    }
    EXPECT_EQ(output, expected_lines);
    // Asking for one byte more than expected makes a surplus byte show up as a difference.
    EXPECT_EQ(test::read_exactly(c.peer(), expected_wire.size() + 1, 200), expected_wire);
}

TEST(Reader, SendShowsTheWriteResult) {
    Connected c;
    // One digit makes no payload byte, so nothing is sent and no line is printed. The unconnected
    // and null records below are just as silent.
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_EQ(quorvin_send(&c.reader, "6"), 0); }), "");
    quorvin_reader unconnected{};
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_EQ(quorvin_send(&unconnected, "61"), 0); }), "");
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_EQ(quorvin_init(nullptr), 0); }), "");

    // With the writing side shut down the write fails, and the line still appears with -1 in place
    // of the length.
    shutdown(c.reader.fd, SHUT_WR);
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_EQ(quorvin_send(&c.reader, "61"), -1); }),
              "SEND [-1] => 00 01 61 07 46 \n");

    // A number that is not an open descriptor gives 0 rather than -1. Unlike the unconnected
    // record it still prints its line.
    quorvin_reader closed{};
    closed.fd = 1000; // not open
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_EQ(quorvin_send(&closed, "6004"), 0); }),
              "SEND [0] => 00 02 60 04 C0 35 \n");
}

TEST(Reader, OpenAndClose) {
    const auto listener = test::Listener::open();
    quorvin_reader reader{};
    const int fd = quorvin_open(&reader, "127.0.0.1", listener.port);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(reader.fd, fd);
    EXPECT_STREQ(reader.host, "127.0.0.1");
    EXPECT_EQ(reader.port, listener.port);

    // A second open must leave descriptor and host alone, or the first connection would be lost
    // without being closed.
    EXPECT_EQ(quorvin_open(&reader, "127.0.0.2", 1), 0) << "already connected";
    EXPECT_EQ(reader.fd, fd);
    EXPECT_STREQ(reader.host, "127.0.0.1");

    EXPECT_EQ(quorvin_close(&reader), 1);
    // Setting fd back to 0 is what makes the second close do nothing; the old number could by then
    // belong to another descriptor.
    EXPECT_EQ(reader.fd, 0);
    EXPECT_EQ(fd_check(fd), 0);
    EXPECT_EQ(quorvin_close(&reader), 0);
    EXPECT_EQ(quorvin_close(nullptr), 0);
    EXPECT_EQ(quorvin_open(nullptr, "127.0.0.1", listener.port), 0);
}

TEST(Reader, OpenFailuresLeaveTheRecordUnconnected) {
    quorvin_reader reader{};
    EXPECT_EQ(quorvin_open(&reader, "127.0.0.1", test::unused_port()), 0);
    EXPECT_EQ(reader.fd, 0);
    // The text has 19 characters. The cut text stays in the record although the open failed.
    EXPECT_EQ(quorvin_open(&reader, "127.0.0.1.127.0.0.1", test::unused_port()), 0);
    EXPECT_STREQ(reader.host, "127.0.0.1.127.0") << "a long host text is cut to 15 characters";
}

// The whole stream is written at once, so a receive must stop at the end of its frame and leave
// the rest for the next call.
TEST(Receive, FramesBackToBackAndBytesBeforeTheStart) {
    Connected c;
    ASSERT_TRUE(test::write_all(c.peer(), hex("00 01 5A 87 DF  FF 13 00 04 97 00 00 00 AD D9  "
                                              "00 00 01 5A 87 DF")));
    auto first = receive(c.reader);
    EXPECT_EQ(first.result, 5);
    EXPECT_EQ(head(first.buffer, 6), hex("00 01 5A 87 DF 00"));
    auto second = receive(c.reader);
    EXPECT_EQ(second.result, 8) << "FF 13 dropped";
    EXPECT_EQ(head(second.buffer, 9), hex("00 04 97 00 00 00 AD D9 00"));
    auto third = receive(c.reader);
    EXPECT_EQ(third.result, 5) << "a zero length byte is a new start byte";
    EXPECT_EQ(head(third.buffer, 5), hex("00 01 5A 87 DF"));
}

TEST(Receive, BufferLimits) {
    Connected c;
    ASSERT_TRUE(test::write_all(c.peer(), frame_of_length(251)));
    auto fits = receive(c.reader);
    EXPECT_EQ(fits.result, 255);
    EXPECT_EQ(head(fits.buffer, 255), frame_of_length(251));
    EXPECT_EQ(fits.buffer[255], 0);

    // 253 payload bytes make a frame of 257, two more than the 255 that the buffer can take beside
    // its last byte.
    const Bytes too_long = frame_of_length(253);
    ASSERT_TRUE(test::write_all(c.peer(), too_long));
    auto over = receive(c.reader);
    EXPECT_EQ(over.result, QUORVIN_RECV_TOO_LONG);
    EXPECT_EQ(head(over.buffer, 255), head(too_long, 255));
    EXPECT_EQ(over.buffer[255], 0) << "the last byte of the buffer is never written";
    EXPECT_EQ(test::read_exactly(c.reader.fd, 1, 200), Bytes{})
        << "a frame with a correct CRC is consumed whole, however long";

    EXPECT_EQ(receive(c.reader, 4).result, QUORVIN_RECV_BAD_BUFFER);
    EXPECT_EQ(quorvin_recv(&c.reader, nullptr, 256), QUORVIN_RECV_BAD_BUFFER);
    quorvin_reader unconnected{};
    EXPECT_EQ(receive(unconnected).result, QUORVIN_NOT_CONNECTED);
    // The connection is checked before the buffer: a null record with a null buffer reports the
    // missing connection.
    EXPECT_EQ(quorvin_recv(nullptr, nullptr, 0), QUORVIN_NOT_CONNECTED);
}

namespace {

// What the receive gives for a stream that the reader sends whole and then
// ends: every result until nothing more can come.
std::vector<int> receive_stream(const Bytes &stream, std::vector<Bytes> *frames) {
    Connected c;
    EXPECT_TRUE(test::write_all(c.peer(), stream));
    // What was written stays readable after the close, so the receive sees the whole stream and
    // then its end.
    c.pair.second.reset();
    std::vector<int> results;
    // The guard turns a receive that never comes to an end into a failed comparison instead of a
    // hanging test.
    for (int guard = 0; guard < 1000; ++guard) {
        const Received r = receive(c.reader);
        // Nothing received is the end only when the stream is lost as well; on its own it is
        // skipped and not recorded.
        if (r.result == QUORVIN_RECV_NOTHING && quorvin_lost(&c.reader) == 1) {
            break;
        }
        if (r.result != QUORVIN_RECV_NOTHING) {
            results.push_back(r.result);
        }
        if (r.result > 0) {
            frames->push_back(head(r.buffer, static_cast<std::size_t>(r.result)));
            EXPECT_EQ(r.buffer[static_cast<std::size_t>(r.result)], 0) << "nothing past the frame";
        }
    }
    return results;
}

// LEN 255 with a correct CRC, its payload ending in 00 bytes.
Bytes long_frame_ending_in_zeros() {
    // The frame has 259 bytes and its last 155 payload bytes are 00. A receiver that stopped at
    // its buffer's end and searched on from there would take them for start bytes and swallow the
    // reports that follow.
    Bytes payload(255, 0x00);
    std::fill(payload.begin(), payload.begin() + 100, 0x5A);
    return test::compose(payload);
}

} // namespace

TEST(Receive, OnlyRealFramesAndAllOfThem) {
    Bytes bad_report = numbered_report(9);
    bad_report.back() ^= 0xFF;
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<int> results;
        std::vector<Bytes> frames;
    };
    // In the first case 00 03 AA BB 00 01 5A is a complete candidate with a wrong CRC. Only its
    // first byte may be given up: the search goes on right behind it and finds 00 01 5A 87 DF,
    // which began inside. In the last case 00 C8 asks for 204 bytes, but only 72 follow before the
    // stream ends.
    const std::vector<Case> cases = {
        {"a stray 00 in noise", hex("FF 00 03 AA BB 00 01 5A 87 DF"), {5}, {hex("00 01 5A 87 DF")}},
        {"a frame longer than the buffer, 00 in its tail, then three reports",
         cat({long_frame_ending_in_zeros(), numbered_report(1), numbered_report(2),
              numbered_report(3)}),
         {QUORVIN_RECV_TOO_LONG, 35, 35, 35},
         {numbered_report(1), numbered_report(2), numbered_report(3)}},
        {"a made-up frame with code 0x97",
         cat({hex("00 01 97 12 34"), numbered_report(1)}),
         {35},
         {numbered_report(1)}},
        {"a report with a wrong CRC",
         cat({numbered_report(1), bad_report, numbered_report(2)}),
         {35, 35},
         {numbered_report(1), numbered_report(2)}},
        {"a false candidate open when the stream ends gives back what it swallowed",
         cat({hex("00 C8"), numbered_report(1), numbered_report(2)}),
         {35, 35},
         {numbered_report(1), numbered_report(2)}},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> frames;
        EXPECT_EQ(receive_stream(c.stream, &frames), c.results) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

TEST(Receive, APauseInsideAFrameLosesThatFrameOnly) {
    Connected c;
    const Bytes cut = numbered_report(1);
    ASSERT_TRUE(test::write_all(c.peer(), Bytes(cut.begin(), cut.begin() + 10)));
    // This call has to wait out the pause, so that the ten bytes are given up before the rest is
    // written.
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    // The rest of the cut report holds 00 bytes that start false candidates
    // long enough to swallow the reports after it.
    ASSERT_TRUE(test::write_all(c.peer(), cat({Bytes(cut.begin() + 10, cut.end()),
                                               numbered_report(2), numbered_report(3)})));
    c.pair.second.reset();
    std::vector<Bytes> frames;
    // The loop asks before each receive, so quorvin_lost must stay 0 while bytes already taken in
    // may still hold a frame. Otherwise the last report would be missing.
    for (int guard = 0; guard < 100 && quorvin_lost(&c.reader) == 0; ++guard) {
        const Received r = receive(c.reader);
        if (r.result > 0) {
            frames.push_back(head(r.buffer, static_cast<std::size_t>(r.result)));
        }
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{numbered_report(2), numbered_report(3)}));
}

TEST(Receive, TheByteWaitIsTwoSeconds) {
    Connected c;
    const Bytes frame = numbered_report(1);
    // Just under the wait: the frame completes.
    ASSERT_TRUE(test::write_all(c.peer(), Bytes(frame.begin(), frame.begin() + 10)));
    // The thread uses the locals by reference and must be joined before they go. No ASSERT stands
    // between start and join, because returning with the thread unjoined would end the program.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        test::write_all(c.peer(), Bytes(frame.begin() + 10, frame.end()));
    });
    const Received whole = receive(c.reader);
    late.join();
    EXPECT_EQ(whole.result, 35);

    // Just over it: the receive gives up after the wait, not before.
    ASSERT_TRUE(test::write_all(c.peer(), Bytes(frame.begin(), frame.begin() + 10)));
    // The ten bytes are already in the socket, so the time measured is the wait for the eleventh.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(1995));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(Receive, APauseOverTheByteWaitLosesThePartialFrame) {
    Connected c;
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING) << "silence before a frame";

    ASSERT_TRUE(test::write_all(c.peer(), hex("00 04 97 00")));
    auto partial = receive(c.reader);
    EXPECT_EQ(partial.result, QUORVIN_RECV_NOTHING) << "silence inside a frame";
    // The bytes read so far are in the buffer although the result says nothing came, so a caller
    // must go by the result.
    EXPECT_EQ(head(partial.buffer, 5), hex("00 04 97 00 00"));
}

TEST(Receive, ASlowFrameWithinTheByteWaitArrivesWhole) {
    Connected c;
    const Bytes frame = hex("00 04 97 00 00 00 AD D9");
    // The eighth byte leaves about 2800 ms after the first. That is more than the two seconds, so
    // the wait must start again with each byte and not run for the frame as a whole.
    std::thread drip([&] {
        for (std::uint8_t b : frame) {
            test::write_all(c.peer(), Bytes{b});
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    auto received = receive(c.reader);
    drip.join();
    EXPECT_EQ(received.result, 8);
    EXPECT_EQ(head(received.buffer, 8), frame);
}

TEST(Receive, EndOfStreamGivesMinusOneAtOnce) {
    Connected c;
    // One CRC byte is missing. Both receives together must take less than a single byte wait, so
    // the end of the stream may not be treated as silence.
    ASSERT_TRUE(test::write_all(c.peer(), hex("00 01 5A 87")));
    c.pair.second.reset();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
}

// A silent connection does not count as lost, so a peer that vanished without closing shows only
// through these probes: 10 s idle, then three probes 5 s apart, about 25 s in all.
TEST(Reader, OpenTurnsOnKeepalive) {
    const auto listener = test::Listener::open();
    quorvin_reader reader{};
    ASSERT_GT(quorvin_open(&reader, "127.0.0.1", listener.port), 0);
    const auto option = [&](int level, int name) {
        return test::socket_option(reader.fd, level, name);
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    quorvin_close(&reader);
}

TEST(Reader, LostOnlyOnceTheStreamHasEnded) {
    quorvin_reader unconnected{};
    EXPECT_EQ(quorvin_lost(&unconnected), 0);
    EXPECT_EQ(quorvin_lost(nullptr), 0);

    Connected c;
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    EXPECT_EQ(quorvin_lost(&c.reader), 0) << "silent is not lost";
    ASSERT_TRUE(test::write_all(c.peer(), hex("00 01 5A 87 DF")));
    // The close comes while a frame is still unread. The connection counts as lost only after that
    // frame was taken and a further receive found nothing.
    c.pair.second.reset();
    EXPECT_EQ(quorvin_lost(&c.reader), 0) << "a frame is still to be read";
    EXPECT_EQ(receive(c.reader).result, 5);
    EXPECT_EQ(receive(c.reader).result, QUORVIN_RECV_NOTHING);
    EXPECT_EQ(quorvin_lost(&c.reader), 1);
}
