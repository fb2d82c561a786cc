// The soak's oracle on small cases written by hand: a simulator record and
// the monitor's lines, and whether the oracle lets them pass. An oracle grown
// too lenient lets a fault of the monitor through every soak; these cases
// catch it first.
#include "soak_oracle.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Bytes;
using test::hex;

// A --log-reports line for bytes that left.
std::string sent(const std::string &what, const Bytes &bytes, const std::string &status = "whole") {
    // The dump ends in a blank after its last byte, which must go so that the closing bracket
    // follows the byte directly. There must be at least one byte, since pop_back on an empty
    // string is undefined.
    std::string text = test::dump(bytes);
    text.pop_back();
    // An empty status adds no trailing blank either. With the default, the reply gives
    // "reader-sim: sent frame [00 02 61 00 C6 2D] whole".
    return "reader-sim: sent " + what + " [" + text + "]" + (status.empty() ? "" : " " + status);
}

const std::string CONNECTED = "reader-sim: connection 1 from 127.0.0.1:40000";
// LEN 02 counts the payload 61 00; the last two bytes are the CRC.
const Bytes REPLY = hex("00 02 61 00 C6 2D");
const Bytes REPORT_1 = test::numbered_report(1);
const Bytes REPORT_2 = test::numbered_report(2);
// Flipping every bit of the last CRC byte makes it differ from the right one whatever that was,
// while LEN and the EPC stay plausible. The line it must not cause is PRESENT_3.
const Bytes WRONG_CRC = [] {
    Bytes frame = test::numbered_report(3);
    frame.back() ^= 0xFF;
    return frame;
}();

// The blank at the end belongs to the line, and [6] is the number of bytes.
const std::string RECV_REPLY = "RECV [6] => 00 02 61 00 C6 2D ";
// The TID is the same in all three lines, so only the EPC's first byte tells which report was
// printed.
const std::string PRESENT_1 =
    "PRESENT => TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:010102030405060708090A0B RSSI:0";
const std::string PRESENT_2 =
    "PRESENT => TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:020102030405060708090A0B RSSI:0";
const std::string PRESENT_3 =
    "PRESENT => TID:A1A2A3A4A5A6A7A8A9AAABAC EPC:030102030405060708090A0B RSSI:0";

const std::vector<std::string> LOG = {CONNECTED, sent("frame", REPLY), sent("report 1", REPORT_1),
                                      sent("report 2", REPORT_2)};

// Call this from test bodies only: STARTUP_SEND_LINES is defined in another translation unit, and
// a constant at namespace scope here might read it before it is built.
std::vector<std::string> with_startup(std::vector<std::string> lines) {
    lines.insert(lines.begin(), test::STARTUP_SEND_LINES.begin(), test::STARTUP_SEND_LINES.end());
    return lines;
}

TEST(SoakOracle, PassesWhatTheMonitorMayPrintAndNothingElse) {
    const Bytes cut_start(REPORT_2.begin(), REPORT_2.begin() + 10);
    // All 35 bytes left in the end, so this record carries the whole report; only the status tells
    // of the pause.
    const std::vector<std::string> paused = {
        CONNECTED, sent("frame", REPLY), sent("report 1", REPORT_1),
        sent("report 2", REPORT_2, "cut by a 2500 ms pause after byte 10")};
    // Here the rest never left, so the record holds just the ten bytes of cut_start and no line
    // for the report is allowed.
    const std::vector<std::string> ended = {
        CONNECTED, sent("frame", REPLY), sent("report 1", REPORT_1),
        sent("report 2", cut_start, "cut by the connection's end after 10 of 35 bytes")};
    std::vector<std::string> wrong_crc = LOG;
    wrong_crc.push_back(sent("report 3", WRONG_CRC));
    // The replacement is as long as what it replaces, so the line differs from a good one in
    // letter case alone.
    std::string lower_case = RECV_REPLY;
    lower_case.replace(lower_case.find("C6 2D"), 5, "c6 2d");
    std::string lower_case_id = PRESENT_1;
    lower_case_id.replace(lower_case_id.find("AAABAC"), 6, "aaabac");

    // Without the fourth SEND line seven remain while eight are due, so RECV_REPLY arrives one
    // line too early.
    std::vector<std::string> missing_send = with_startup({RECV_REPLY, PRESENT_1, PRESENT_2});
    missing_send.erase(missing_send.begin() + 3);

    // sends_due is the count before the phase: 0 for a connection whose start-up lines were
    // already seen, 8 for one that still owes them all.
    struct Case {
        const char *name;
        std::vector<std::string> log;
        std::vector<std::string> lines;
        int sends_due;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"every frame once, in order", LOG, {RECV_REPLY, PRESENT_1, PRESENT_2}, 0, true},
        {"after the start-up sequence", LOG, with_startup({RECV_REPLY, PRESENT_1, PRESENT_2}), 8,
         true},
        {"a duplicated line", LOG, {RECV_REPLY, PRESENT_1, PRESENT_1, PRESENT_2}, 0, false},
        {"reordered lines", LOG, {RECV_REPLY, PRESENT_2, PRESENT_1}, 0, false},
        {"a line missing", LOG, {RECV_REPLY, PRESENT_2}, 0, false},
        {"a line for nothing sent", LOG, {RECV_REPLY, PRESENT_1, PRESENT_2, PRESENT_3}, 0, false},
        {"a line for a wrong-CRC frame",
         wrong_crc,
         {RECV_REPLY, PRESENT_1, PRESENT_2, PRESENT_3},
         0,
         false},
        {"nothing for a wrong-CRC frame", wrong_crc, {RECV_REPLY, PRESENT_1, PRESENT_2}, 0, true},
        {"lower-case hex in a RECV line", LOG, {lower_case, PRESENT_1, PRESENT_2}, 0, false},
        {"lower-case hex in a PRESENT line", LOG, {RECV_REPLY, lower_case_id, PRESENT_2}, 0, false},
        {"a frame cut by a pause, printed", paused, {RECV_REPLY, PRESENT_1, PRESENT_2}, 0, true},
        {"a frame cut by a pause, not printed", paused, {RECV_REPLY, PRESENT_1}, 0, true},
        {"a frame cut by the connection's end, printed",
         ended,
         {RECV_REPLY, PRESENT_1, PRESENT_2},
         0,
         false},
        {"a frame cut by the connection's end, not printed",
         ended,
         {RECV_REPLY, PRESENT_1},
         0,
         true},
        {"a start-up SEND line missing", LOG, missing_send, 8, false},
        {"a SEND line after the start-up sequence",
         LOG,
         {RECV_REPLY, test::STARTUP_SEND_LINES[0], PRESENT_1, PRESENT_2},
         0,
         false},
    };
    for (const Case &c : cases) {
        // check_phase changes the count through its reference, so each case works on a copy, with
        // fresh Counts.
        int sends_due = c.sends_due;
        soak::Counts counts;
        const auto violation = soak::check_phase(c.log, c.lines, sends_due, counts);
        // EXPECT lets the remaining cases run after a failure. The violation's text helps when a
        // good case is refused; it is empty when a bad one slips through.
        EXPECT_EQ(!violation.has_value(), c.passes) << c.name << ": " << violation.value_or("");
    }
}

// CONNECTION LOST starts the start-up sequence again, and the count of SEND
// lines still due carries over to the next phase.
TEST(SoakOracle, TheStartupSequenceFollowsEveryConnect) {
    int sends_due = 0;
    soak::Counts counts;
    std::vector<std::string> lines = {RECV_REPLY, PRESENT_1, PRESENT_2, "CONNECTION LOST"};
    // The lost connection makes eight SEND lines due and seven follow, which leaves the one that
    // the next phase supplies.
    lines.insert(lines.end(), test::STARTUP_SEND_LINES.begin(), test::STARTUP_SEND_LINES.end() - 1);
    EXPECT_EQ(soak::check_phase(LOG, lines, sends_due, counts), std::nullopt);
    EXPECT_EQ(sends_due, 1);
    EXPECT_EQ(soak::check_phase({}, {test::STARTUP_SEND_LINES.back()}, sends_due, counts),
              std::nullopt);
    EXPECT_EQ(sends_due, 0);
    // The same Counts went through both phases, so the total is 11 lines from the first and 1 from
    // the second.
    EXPECT_EQ(counts.lines, lines.size() + 1);
    EXPECT_NE(soak::check_phase({}, {"CONNECTION LOST", RECV_REPLY}, sends_due, counts),
              std::nullopt)
        << "a frame's line where a SEND line is due";
}

} // namespace
