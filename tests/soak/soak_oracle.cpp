#include "soak_oracle.h"

#include "crc_model.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

namespace soak {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The monitor's buffer takes frames of up to 255 bytes; longer ones print
// nothing.
constexpr std::size_t LONGEST_PRINTED = 255;
constexpr std::size_t BUFFER_BYTES = 256;
constexpr std::uint8_t TAG_REPORT_CODE = 0x97;

// ---- The lines the monitor prints ----

enum class Kind { send, recv, present, lost, bad };

bool is_hex_pair(const std::string &text, std::size_t at) {
    auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return at + 1 < text.size() && hex_digit(text[at]) && hex_digit(text[at + 1]);
}

// "[N] => XX XX ... XX " after the word: N a decimal number, possibly
// negative, then at least one pair, each followed by one blank. Returns the
// number of pairs and N, or nullopt.
std::optional<std::pair<std::size_t, long>> hex_line_body(const std::string &line, std::size_t at) {
    if (line.compare(at, 1, "[") != 0) {
        return std::nullopt;
    }
    std::size_t digits_at = at + 1 + (line.compare(at + 1, 1, "-") == 0 ? 1 : 0);
    std::size_t end = digits_at;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
        ++end;
    }
    if (end == digits_at || end - digits_at > 9 || line.compare(end, 5, "] => ") != 0) {
        return std::nullopt;
    }
    const long number = std::stol(line.substr(at + 1, end - at - 1));
    std::size_t pairs = 0;
    for (at = end + 5; at < line.size(); at += 3) {
        if (!is_hex_pair(line, at) || at + 2 >= line.size() || line[at + 2] != ' ') {
            return std::nullopt;
        }
        ++pairs;
    }
    if (pairs == 0) {
        return std::nullopt;
    }
    return std::make_pair(pairs, number);
}

bool hex_run(const std::string &line, std::size_t at, std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!is_hex_pair(line, at + 2 * i)) {
            return false;
        }
    }
    return true;
}

// The exact grammar of each kind of line.
Kind classify(const std::string &line) {
    if (line == "CONNECTION LOST") {
        return Kind::lost;
    }
    if (line.starts_with("SEND ")) {
        return hex_line_body(line, 5) ? Kind::send : Kind::bad;
    }
    if (line.starts_with("RECV ")) {
        const auto body = hex_line_body(line, 5);
        // A RECV line shows as many bytes as its count says.
        return body && static_cast<long>(body->first) == body->second ? Kind::recv : Kind::bad;
    }
    const std::string tid = "PRESENT => TID:", epc = " EPC:", rssi = " RSSI:";
    if (line.starts_with(tid) && line.size() > tid.size() + 24 + epc.size() + 24 + rssi.size() &&
        hex_run(line, tid.size(), 12) && line.compare(tid.size() + 24, epc.size(), epc) == 0 &&
        hex_run(line, tid.size() + 24 + epc.size(), 12) &&
        line.compare(tid.size() + 48 + epc.size(), rssi.size(), rssi) == 0) {
        std::size_t at = tid.size() + 48 + epc.size() + rssi.size();
        at += line[at] == '-' ? 1 : 0;
        const std::size_t digits = line.size() - at;
        if (digits > 0 && digits <= 9 &&
            line.find_first_not_of("0123456789", at) == std::string::npos) {
            return Kind::present;
        }
    }
    return Kind::bad;
}

std::string hex_pairs(const Bytes &bytes, std::size_t from, std::size_t count, const char *after) {
    std::string text;
    char pair[4];
    for (std::size_t i = from; i < from + count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X%s", bytes[i], after);
        text += pair;
    }
    return text;
}

// The RSSI value as the monitor computes it: three steps in double precision.
int rssi(unsigned raw) {
    double value = static_cast<double>(raw);
    value /= 1000.0;
    value -= 10.0;
    value *= 5.0;
    return static_cast<int>(value);
}

// The line the monitor prints for a frame it receives; the buffer is zero
// past the frame, and a report's fields are read at fixed indices.
std::string expected_line(const Bytes &frame) {
    if (frame[2] != TAG_REPORT_CODE) {
        return "RECV [" + std::to_string(frame.size()) + "] => " +
               hex_pairs(frame, 0, frame.size(), " ");
    }
    Bytes buffer = frame;
    buffer.resize(BUFFER_BYTES, 0x00);
    const unsigned raw = buffer[18] * 256u + buffer[19];
    return "PRESENT => TID:" + hex_pairs(buffer, 21, 12, "") +
           " EPC:" + hex_pairs(buffer, 6, 12, "") + " RSSI:" + std::to_string(rssi(raw));
}

// The start-up commands the monitor sends on every connection.
const std::array<const char *, 8> STARTUP_FRAMES = {
    "00 01 61 07 46 ",          "00 04 65 10 01 05 C2 AC ",          "00 04 63 19 01 04 3A 1D ",
    "00 04 63 14 01 01 BA E4 ", "00 05 65 12 02 01 02 66 BF ",       "00 05 63 65 02 03 21 C7 71 ",
    "00 02 60 04 C0 35 ",       "00 07 97 88 05 01 06 00 08 BB 33 ",
};

static_assert(STARTUP_FRAMES.size() == STARTUP_COMMANDS);

// ---- What the simulator sent ----

Bytes parse_hex(const std::string &text) {
    Bytes bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// CRC-16 over LEN through the CRC's low byte comes out as 0.
bool crc_ok(const Bytes &stream, std::size_t from, std::size_t to) {
    return to - from >= 5 && test::crc_bitwise(stream.data() + from + 1, to - from - 1) == 0;
}

struct SentFrame {
    std::size_t offset; // in the connection's stream
    Bytes bytes;        // those that left
    std::size_t size;   // the whole frame's
    bool report;
    bool paused; // a pause longer than the byte wait inside
};

struct Connection {
    Bytes stream;
    std::vector<SentFrame> frames;
};

// The connections in the simulator's log, in order.
std::vector<Connection> read_log(const std::vector<std::string> &log, Counts &counts) {
    std::vector<Connection> connections;
    const std::string prefix = "reader-sim: ";
    for (const std::string &line : log) {
        if (!line.starts_with(prefix)) {
            continue;
        }
        const std::string text = line.substr(prefix.size());
        if (text.starts_with("connection ") && text.find(" from ") != std::string::npos) {
            connections.emplace_back();
            continue;
        }
        if (text.starts_with("connection ") && text.ends_with(" reset")) {
            ++counts.faults["connections reset"];
        } else if (text.starts_with("connection ") &&
                   text.find(" closed after ") != std::string::npos) {
            ++counts.faults["connections closed (close-after)"];
        }
        if (!text.starts_with("sent ") || connections.empty()) {
            continue;
        }
        const auto open = text.find(" [");
        const auto close = text.find(']');
        const std::string what = text.substr(5, open - 5);
        const std::string status = text.substr(std::min(close + 2, text.size()));
        Connection &connection = connections.back();
        const Bytes bytes = parse_hex(text.substr(open + 2, close - open - 2));
        if (what == "bytes") {
            ++counts.faults["runs of bytes outside frames"];
        } else {
            SentFrame frame{connection.stream.size(), bytes, bytes.size(), what != "frame", false};
            if (status.starts_with("cut by a ")) {
                frame.paused = true;
                ++counts.faults["frames cut by a pause"];
            } else if (status.starts_with("cut by the connection's end after ")) {
                std::istringstream numbers(status.substr(34));
                std::size_t sent = 0;
                std::string of;
                numbers >> sent >> of >> frame.size;
                ++counts.faults["frames cut by the connection's end"];
            }
            ++counts.frames;
            const bool whole = frame.size == bytes.size();
            if (whole && frame.size > LONGEST_PRINTED) {
                ++counts.faults["frames too long for the buffer"];
            }
            if (whole && !crc_ok(bytes, 0, bytes.size())) {
                ++counts.faults["frames with a wrong CRC"];
            }
            counts.reports_whole +=
                whole && !frame.paused && frame.report && crc_ok(bytes, 0, bytes.size()) ? 1 : 0;
            connection.frames.push_back(frame);
        }
        connection.stream.insert(connection.stream.end(), bytes.begin(), bytes.end());
    }
    return connections;
}

struct Expected {
    std::size_t offset;
    std::string line;
    bool optional;
    std::string why;
};

// The runs that happen to pass the CRC (one in 65536) at a 00 that a
// receiver may examine: anywhere but at a real frame's start and inside a
// real frame that it takes whole. A frame taken whole is never looked into,
// unless a pause cut it or such a run covers its start byte; the runs found
// inside those are added in turn.
std::vector<std::pair<std::size_t, std::size_t>>
crc_valid_runs(const Bytes &stream, const std::vector<SentFrame> &frames,
               const std::set<std::size_t> &real_starts) {
    std::vector<bool> looked_into(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        looked_into[i] = frames[i].paused || !real_starts.contains(frames[i].offset);
    }
    for (;;) {
        std::vector<bool> sealed(stream.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            for (std::size_t at = frames[i].offset + 1;
                 !looked_into[i] && at < frames[i].offset + frames[i].size; ++at) {
                sealed[at] = true;
            }
        }
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t at = 0; at + 1 < stream.size(); ++at) {
            if (stream[at] != 0x00 || stream[at + 1] == 0x00 || sealed[at] ||
                real_starts.contains(at)) {
                continue;
            }
            const std::size_t end = at + stream[at + 1] + 4;
            if (end <= stream.size() && crc_ok(stream, at, end)) {
                runs.emplace_back(at, end);
            }
        }
        bool more = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            for (const auto &[from, to] : runs) {
                if (!looked_into[i] && from < frames[i].offset && frames[i].offset < to) {
                    looked_into[i] = more = true;
                }
            }
        }
        if (!more) {
            return runs;
        }
    }
}

// What the monitor may print for one connection, in order. A frame sent
// whole with a right CRC must be printed; one that a pause cut may be (a
// receiver whose open candidate was a false one when the pause came still
// gets it whole). A run of bytes that happens to pass the CRC may be
// printed, and the real frames it overlaps then may be lost: only such runs
// are tolerated, so the check is as narrow as the bytes allow.
std::vector<Expected> expected_lines(const Connection &connection, Counts &counts) {
    const Bytes &stream = connection.stream;
    std::vector<Expected> expected;
    std::set<std::size_t> real_starts;
    for (const SentFrame &frame : connection.frames) {
        if (frame.bytes.size() == frame.size && crc_ok(frame.bytes, 0, frame.size)) {
            real_starts.insert(frame.offset);
        }
    }
    const auto runs = crc_valid_runs(stream, connection.frames, real_starts);
    for (const auto &[from, to] : runs) {
        ++counts.faults["CRC-valid runs a receiver may take for frames"];
        if (to - from <= LONGEST_PRINTED) {
            const Bytes frame(stream.begin() + static_cast<std::ptrdiff_t>(from),
                              stream.begin() + static_cast<std::ptrdiff_t>(to));
            expected.push_back({from, expected_line(frame), true, "a CRC-valid run"});
        }
    }
    for (const SentFrame &frame : connection.frames) {
        if (!real_starts.contains(frame.offset) || frame.size > LONGEST_PRINTED) {
            continue;
        }
        bool overlapped = false;
        for (const auto &[from, to] : runs) {
            overlapped = overlapped || (from < frame.offset + frame.size && frame.offset < to);
        }
        const bool optional = frame.paused || overlapped;
        expected.push_back({frame.offset, expected_line(frame.bytes), optional,
                            frame.paused ? "cut by a pause" : "sent whole"});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Expected &a, const Expected &b) { return a.offset < b.offset; });
    return expected;
}

// Whether lines can be had from expected by leaving out optional entries
// only. Returns the violation, if any.
std::optional<std::string> match(const std::vector<Expected> &expected,
                                 const std::vector<std::string> &lines) {
    std::set<std::size_t> at = {0};
    for (std::size_t j = 0; j < lines.size(); ++j) {
        std::set<std::size_t> next;
        for (std::size_t i : at) {
            for (std::size_t k = i; k < expected.size(); ++k) {
                if (expected[k].line == lines[j]) {
                    next.insert(k + 1);
                }
                if (!expected[k].optional) {
                    break;
                }
            }
        }
        if (next.empty()) {
            const std::size_t first = *at.begin();
            std::string text = "printed line " + std::to_string(j + 1) + " of the phase's " +
                               std::to_string(lines.size()) + " was not sent as a frame here:\n  " +
                               lines[j];
            for (std::size_t k = first; k < std::min(first + 3, expected.size()); ++k) {
                text += "\n  expected" +
                        std::string(expected[k].optional ? " (optional): " : ": ") +
                        expected[k].line + " (" + expected[k].why + ")";
            }
            return text;
        }
        at = std::move(next);
    }
    for (std::size_t i : at) {
        bool rest_optional = true;
        for (std::size_t k = i; k < expected.size(); ++k) {
            rest_optional = rest_optional && expected[k].optional;
        }
        if (rest_optional) {
            return std::nullopt;
        }
    }
    const std::size_t first = *at.begin();
    std::size_t missing = first;
    while (expected[missing].optional) {
        ++missing;
    }
    return "a frame sent " + expected[missing].why + " was never printed:\n  " +
           expected[missing].line;
}

} // namespace

std::optional<std::string> check_phase(const std::vector<std::string> &sim_log,
                                       const std::vector<std::string> &lines, int &sends_due,
                                       Counts &counts) {
    std::vector<std::string> frame_lines;
    for (const std::string &line : lines) {
        ++counts.lines;
        const Kind kind = classify(line);
        if (kind == Kind::bad) {
            return "a line of no known form: '" + line + "'";
        }
        if (sends_due > 0) {
            const std::size_t index = STARTUP_FRAMES.size() - static_cast<std::size_t>(sends_due);
            const std::string bytes = line.substr(line.find(" => ") + 4);
            const std::string result = line.substr(6, line.find(']') - 6);
            const std::size_t length = bytes.size() / 3;
            if (kind != Kind::send || bytes != STARTUP_FRAMES[index] ||
                (result != std::to_string(length) && result != "-1")) {
                return "expected SEND line " + std::to_string(index + 1) +
                       " of the start-up sequence, got: " + line;
            }
            --sends_due;
            continue;
        }
        if (kind == Kind::send) {
            return "a SEND line outside the start-up sequence: " + line;
        }
        if (kind == Kind::lost) {
            sends_due = static_cast<int>(STARTUP_FRAMES.size());
            continue;
        }
        frame_lines.push_back(line);
    }
    std::vector<Expected> expected;
    for (const Connection &connection : read_log(sim_log, counts)) {
        const auto wanted = expected_lines(connection, counts);
        expected.insert(expected.end(), wanted.begin(), wanted.end());
    }
    return match(expected, frame_lines);
}

} // namespace soak
