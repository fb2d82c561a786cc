// The model of what reader-sim sends, written here from the simulator's
// documented rules (splitmix64 streams, report layout, fault bytes), not from
// its own code, and receivers that find frames in a stream by the monitor's
// rules: the expected transcripts of the sim_*_test files.
#pragma once

#include "prng.h"
#include "support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simtest {

using test::Bytes;
using test::compose;
using test::hex;

inline constexpr std::size_t REPLY_BYTES = 6;
inline constexpr std::size_t REPORT_BYTES = 35;
inline constexpr std::size_t OVERSIZE_BYTES = 259;
inline constexpr std::size_t MONITOR_BUFFER = 256;

struct Exchange {
    const char *command;
    const char *reply;
};

// The monitor's start-up commands and the replies they must get; the replies'
// CRCs were worked out independently of the project's codec.
inline const std::vector<Exchange> STARTUP = {
    {"00 01 61 07 46", "00 02 61 00 C6 2D"},
    {"00 04 65 10 01 05 C2 AC", "00 02 65 00 5E 2E"},
    {"00 04 63 19 01 04 3A 1D", "00 02 63 00 4A 2E"},
    {"00 04 63 14 01 01 BA E4", "00 02 63 00 4A 2E"},
    {"00 05 65 12 02 01 02 66 BF", "00 02 65 00 5E 2E"},
    {"00 05 63 65 02 03 21 C7 71", "00 02 63 00 4A 2E"},
    {"00 02 60 04 C0 35", "00 02 60 00 40 2E"},
};

inline constexpr const char *START_REPORTS = "00 07 97 88 05 01 06 00 08 BB 33";

// The start-up commands, then the start command: a whole session's input.
Bytes all_startup_commands();

void append(Bytes &to, const Bytes &bytes);
Bytes slice(const Bytes &bytes, std::size_t from, std::size_t count);
// 00, LEN, payload and a CRC that checks.
bool frame_crc_ok(const Bytes &frame);

// ---- The model of what the simulator sends ----

// The generator is the simulator's own; what the model checks is how the
// simulator turns its numbers into tags, signal values and garbage.
using sim::CUT_STREAM;
using sim::GARBAGE_STREAM;
using sim::LONG_FRAME_STREAM;
using sim::NOISE_STREAM;
using sim::SIGNAL_STREAM;
using sim::SplitMix64;

struct ModelTag {
    Bytes epc, tid;
    unsigned level;
};

// A tag identifier: 12 bytes from two draws, high byte first.
Bytes model_id(SplitMix64 &generator);

struct ModelFaults {
    bool garbage = false;
    bool zero_length = false;
    bool oversize = false;
    bool bad_crc = false;
    bool noise = false;
    bool long_frame = false;
    bool cut = false;
};

// The rule that noise and the extra reports of cut are drawn by: every 00 in
// bytes[from..to) followed by a LEN other than 00 begins a candidate of
// LEN + 4 bytes that lies within bytes[0..known) and fails the CRC.
bool no_false_frame_from(const Bytes &bytes, std::size_t from, std::size_t to, std::size_t known);

// 00 one time in four, otherwise 01 to FF.
std::uint8_t model_noise_byte(SplitMix64 &draws);

Bytes model_report(const Bytes &epc, const Bytes &tid, unsigned raw);

class Model {
  public:
    Model(std::uint64_t seed, int tags, ModelFaults faults = {})
        : faults_(faults), signal_(seed ^ SIGNAL_STREAM), garbage_(seed ^ GARBAGE_STREAM),
          noise_(seed ^ NOISE_STREAM), long_frames_(seed ^ LONG_FRAME_STREAM),
          cut_(seed ^ CUT_STREAM) {
        SplitMix64 generator(seed);
        for (int i = 0; i < tags; ++i) {
            ModelTag tag;
            tag.epc = model_id(generator);
            tag.tid = model_id(generator);
            tag.level = 3000 + static_cast<unsigned>(generator.next() % 8001);
            tags_.push_back(tag);
        }
    }

    Bytes reply(std::uint8_t code, std::uint8_t status) { return on_wire(compose({code, status})); }

    Bytes report() {
        const ModelTag &tag = tags_[reports_++ % tags_.size()];
        const unsigned raw = tag.level - 1000 + static_cast<unsigned>(signal_.next() % 2001);
        Bytes frame = model_report(tag.epc, tag.tid, raw);
        if (faults_.bad_crc) {
            frame.back() ^= 0xFF;
        }
        Bytes bytes = faults_.oversize ? on_wire(oversize()) : Bytes{};
        if (faults_.long_frame) {
            append(bytes, on_wire(long_frame()));
        }
        if (faults_.cut) {
            append(bytes, on_wire(cut_report(), 10));
        }
        append(bytes, on_wire(frame));
        return bytes;
    }

    // LEN 252 to 255, code 98, noise bytes, 00 last and fourth from last.
    Bytes long_frame() {
        const std::size_t length = 252 + long_frames_.next() % 4;
        Bytes payload = {0x98};
        while (payload.size() < length) {
            payload.push_back(model_noise_byte(long_frames_));
        }
        payload[length - 1] = 0x00;
        payload[length - 4] = 0x00;
        return compose(payload);
    }

    // A report of its own tag, drawn again until its bytes after the start
    // byte begin no false frame within it.
    Bytes cut_report() {
        for (;;) {
            Bytes epc, tid;
            for (int i = 0; i < 12; ++i) {
                epc.push_back(static_cast<std::uint8_t>(cut_.next() % 256));
            }
            for (int i = 0; i < 12; ++i) {
                tid.push_back(static_cast<std::uint8_t>(cut_.next() % 256));
            }
            const auto raw = static_cast<unsigned>(2000 + cut_.next() % 10001);
            Bytes report = model_report(epc, tid, raw);
            if (no_false_frame_from(report, 1, report.size(), report.size())) {
                return report;
            }
        }
    }

    Bytes reports(int n) {
        Bytes bytes;
        for (int i = 0; i < n; ++i) {
            append(bytes, report());
        }
        return bytes;
    }

    // The replies to the start-up commands, then n reports.
    Bytes session(int n) {
        Bytes bytes;
        for (const Exchange &exchange : STARTUP) {
            append(bytes, reply(hex(exchange.command)[2], 0x00));
        }
        append(bytes, reports(n));
        return bytes;
    }

    static Bytes oversize() {
        Bytes payload(255, 0xEE);
        payload[0] = 0x96;
        return compose(payload);
    }

  private:
    // The frame with garbage, noise and zero-length before it; only the
    // frame's first clear bytes come without a pause.
    Bytes on_wire(const Bytes &frame, std::size_t clear = 0) {
        Bytes bytes;
        if (faults_.garbage) {
            const std::uint64_t length = 1 + garbage_.next() % 8;
            for (std::uint64_t i = 0; i < length; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(1 + garbage_.next() % 255));
            }
        }
        const Bytes zero_length = faults_.zero_length ? Bytes{0x00, 0x00} : Bytes{};
        while (faults_.noise) {
            Bytes run(1 + noise_.next() % 8);
            for (std::uint8_t &byte : run) {
                byte = model_noise_byte(noise_);
            }
            Bytes stream = bytes;
            append(stream, run);
            append(stream, zero_length);
            const std::size_t known = stream.size() + (clear > 0 ? clear : frame.size());
            append(stream, frame);
            if (no_false_frame_from(stream, bytes.size(), bytes.size() + run.size(), known)) {
                append(bytes, run);
                break;
            }
        }
        append(bytes, zero_length);
        append(bytes, frame);
        return bytes;
    }

    ModelFaults faults_;
    SplitMix64 signal_, garbage_, noise_, long_frames_, cut_;
    std::vector<ModelTag> tags_;
    std::size_t reports_ = 0;
};

// A receiver that checks CRCs, as the monitor's is meant to: a candidate
// begins at a 00 (a 00 in place of LEN begins it again) and holds LEN + 4
// bytes; one whose CRC fails is no frame, and the bytes after its start byte
// are examined again. A pause longer than the byte wait before stream[i], i
// in pauses, drops the candidate open at that moment, and its bytes after
// the start byte are examined again; so does the end of the stream. Returns
// the frames found, the ones too long for the monitor's buffer included.
std::vector<Bytes> crc_frames(const Bytes &stream, const std::set<std::size_t> &pauses = {});

// The frames the monitor prints, by its receiving rules: the frames a
// receiver that checks CRCs finds, less those too long for its 256-byte
// buffer, which it reads to their end and skips. pauses as for crc_frames.
std::vector<Bytes> monitor_frames(const Bytes &stream, const std::set<std::size_t> &pauses = {});

// One line of --log-reports.
struct SentLine {
    std::string what; // "report N", "frame" or "bytes"
    Bytes bytes;
    std::string status; // "whole", "cut by ..." or empty for bytes
};

std::optional<SentLine> parse_sent(const std::string &line);

} // namespace simtest
