// The monitor's lines against the README's own examples (its table "The
// output as an interface"): the monitor's printers must produce each example
// byte for byte, and the bridge's parser must read each one as its kind. Both
// sides take their texts from reader/lines.h, so a change there fails here
// even when both sides still agree with each other.
#include "line.h"
#include "messages.h"
#include "presence.h"
#include "reader_status.h"
#include "stamps.h"
#include "monitor.h"
#include "quorvin.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using test::Bytes;

// The literal line of every row of the README's table: its example, or the
// line itself for the kinds that are always the same text.
std::vector<std::string> readme_lines() {
    std::ifstream readme(README_PATH);
    std::vector<std::string> lines;
    bool in_table_section = false;
    for (std::string row; std::getline(readme, row);) {
        if (row.starts_with("## ")) {
            in_table_section = row == "## The output as an interface";
        }
        if (!in_table_section || !row.starts_with("| `")) {
            continue;
        }
        // | `Line` | When | `Example` |
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar = row.find('|', from); bar != std::string::npos;
             from = bar + 1, bar = row.find('|', from)) {
            std::string cell = row.substr(from, bar - from);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (cells.size() != 3) {
            ADD_FAILURE() << "a row of the table without three cells: " << row;
            continue;
        }
        const std::string &code = cells[2].empty() ? cells[0] : cells[2];
        if (code.size() < 2 || code.front() != '`' || code.back() != '`') {
            ADD_FAILURE() << "no literal line in: " << row;
            continue;
        }
        lines.push_back(code.substr(1, code.size() - 2));
    }
    return lines;
}

std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> buffer_with(const Bytes &frame) {
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE> buffer{};
    std::copy(frame.begin(), frame.end(), buffer.begin());
    return buffer;
}

void print_frame(const Bytes &frame) {
    monitor_print_frame(buffer_with(frame), static_cast<int>(frame.size()));
}

// The start-up sequence's first command, written to a socket that takes it.
void send_first_command() {
    auto [ours, theirs] = test::socket_pair();
    quorvin_reader reader{};
    reader.fd = ours.get();
    quorvin_send(&reader, QUORVIN_STARTUP_COMMANDS[0]);
    reader.fd = 0; // ours closes it
}

TEST(LineText, EveryKindIsTheReadmesExampleOnBothSides) {
    struct Kind {
        const char *start; // how the README's line of this kind starts
        bridge::LineKind parsed;
        std::function<void()> print;
    };
    const std::vector<Kind> kinds = {
        {"SEND [", bridge::LineKind::send, send_first_command},
        {"RECV [", bridge::LineKind::recv, [] { print_frame(test::hex("00 02 61 00 C6 2D")); }},
        {"PRESENT => ", bridge::LineKind::sighting,
         // Raw signal 0E0F (3599): RSSI -32.
         [] {
             print_frame(test::compose(test::hex("97 01 0000 910A2DEC89025CC1BEEB8DA1 0E0F 00 "
                                                 "F893A2EEFB32555E71C18690")));
         }},
        {"CONNECT FAILED", bridge::LineKind::connect_failed, monitor_print_connect_failed},
        {"CONNECTION LOST", bridge::LineKind::connection_lost, monitor_print_connection_lost},
    };
    const std::vector<std::string> lines = readme_lines();
    ASSERT_EQ(lines.size(), kinds.size()) << "the README's table has another number of kinds";
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.start);
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.starts_with(kind.start);
        });
        ASSERT_NE(line, lines.end()) << "no line of this kind in the README";
        EXPECT_EQ(test::capture_stdout(kind.print), *line + "\n");
        const bridge::Line parsed = bridge::parse_line(*line);
        EXPECT_EQ(parsed.kind, kind.parsed);
        if (kind.parsed == bridge::LineKind::sighting) {
            EXPECT_EQ(parsed.sighting.tid, "F893A2EEFB32555E71C18690");
            EXPECT_EQ(parsed.sighting.epc, "910A2DEC89025CC1BEEB8DA1");
            EXPECT_EQ(parsed.sighting.rssi, -32);
        }
    }
}

} // namespace
