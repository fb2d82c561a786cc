// The monitor's RECV and PRESENT lines on tables: a frame in, the line that
// comes out (monitor_print_frame), checked against lines written by hand.
#include "monitor.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

using test::Bytes;
using test::hex;

namespace {

using Buffer = std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

// The monitor's frame buffer after a receive: the frame, then zeros.
Buffer buffer_with(const Bytes &frame) {
    // The zeros matter: a short report is read past its own end, and the expected IDs of zeros and
    // RSSI of -50 come from them.
    Buffer buffer{};
    std::copy(frame.begin(), frame.end(), buffer.begin());
    return buffer;
}

std::string printed(const Bytes &frame) {
    // The buffer has a fixed size, so the frame's true length must go along as a separate
    // argument.
    return test::capture_stdout(
        [&] { monitor_print_frame(buffer_with(frame), static_cast<int>(frame.size())); });
}

// The payload gets two length bytes in front and two CRC bytes behind: 97 FF becomes a frame of 6
// bytes with LEN 2.
Bytes frame_from(const std::string &payload_hex) {
    return test::compose(hex(payload_hex));
}

// A 0x97 report with LEN 31: EPC 01..0C, the given signal bytes, TID A1..AC.
Bytes report_with_signal(const std::string &signal_hex) {
    // LEN 31 is 1 code byte, 3 unread bytes, 12 of EPC, 2 of signal, 1 unread and 12 of TID. With
    // the two length bytes in front, the signal lands in bytes 18 and 19.
    return frame_from("97 000000 0102030405060708090A0B0C " + signal_hex +
                      " 00 A1A2A3A4A5A6A7A8A9AAABAC");
}

const Bytes REPORT = hex(test::SAMPLE_REPORT);
// The line gives the TID first, though the frame carries the EPC first.
const char *const IDS = "TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:0102030405060708090A0B0C";
const char *const ZERO_IDS = "TID:000000000000000000000000 EPC:000000000000000000000000";

} // namespace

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
    // The EPC starts at byte 6. With LEN 2 the CRC fills bytes 4 and 5 and goes unseen; with LEN 4
    // it fills bytes 6 and 7 and shows up as ADD9. Signal 3039 is 12345, and (12.345 - 10) * 5 =
    // 11.725 gives 11.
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
    // Pins the CRC first, because the RSSI expected below is worked out from these two bytes.
    ASSERT_EQ(test::dump(len16), "00 10 97 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 70 62 ");
    EXPECT_EQ(printed(len16),
              "PRESENT => TID:000000000000000000000000 EPC:0102030405060708090A0B0C RSSI:93\n");
}

TEST(TagReport, RssiScaleTruncatesTowardZero) {
    const struct {
        const char *bytes;
        // Truncation, not rounding down: 00 01 gives -49.995 and so -49. For 26 48 (9800) the sum
        // on paper is exactly -1, but 9.8 has no exact double and the result falls just short of
        // it, so 0 is printed. Reordering the arithmetic or doing it in integers would change such
        // values.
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
    // 17 differs from 97 in the top bit alone, and 96 and 98 are its neighbours. The rest of the
    // payload is a full report, so the code byte alone decides.
    for (const char *code : {"17", "96", "98", "61"}) {
        const Bytes frame =
            frame_from(std::string(code) + " 000000 0102030405060708090A0B0C 3039 00 "
                                           "A1A2A3A4A5A6A7A8A9AAABAC");
        EXPECT_EQ(printed(frame), "RECV [35] => " + test::dump(frame) + "\n") << code;
    }
}
