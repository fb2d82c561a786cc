/*
 * Builds the byte sequences the simulated reader sends, finished frames and runs of loose bytes
 * alike. Each frame starts as a payload filled in here and goes through compose, which leaves the
 * start byte, LEN and CRC to quorvin_compose_bin. The drawing functions advance the caller's
 * generator, so the number and order of their draws are part of the result: one draw more shifts
 * whatever is drawn from it afterwards.
 */
#include "frames.h"

#include "frame.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim {

namespace {

constexpr int BYTE_VALUES = 256;

// Lays out what the CRC covers, LEN and the payload without the start byte: FF, 96 and 254 filler
// bytes. Being constexpr, it lets the assertion below stop the build when a changed code or filler
// puts a zero into the CRC.
constexpr std::uint16_t oversize_crc() {
    std::array<std::uint8_t, OVERSIZE_PAYLOAD_BYTES + 1> counted{};
    counted.fill(OVERSIZE_FILLER);
    counted[0] = static_cast<std::uint8_t>(OVERSIZE_PAYLOAD_BYTES);
    counted[1] = OVERSIZE_CODE;
    return _quorvin_crc(counted.data(), counted.size());
}
static_assert((oversize_crc() >> 8) != 0 && (oversize_crc() & 0xFF) != 0,
              "the oversize frame's CRC must hold no zero byte");

} // namespace

Bytes compose(const Bytes &payload) {
    Bytes frame(payload.size() + QUORVIN_FRAME_OVERHEAD);
    const int length = quorvin_compose_bin(payload.data(), static_cast<int>(payload.size()),
                                           frame.data(), static_cast<int>(frame.size()));
    frame.resize(static_cast<std::size_t>(length));
    return frame;
}

Bytes reply_frame(std::uint8_t code, std::uint8_t status) {
    return compose({code, status});
}

static_assert(TAG_ID_BYTES == QUORVIN_REPORT_ID_BYTES);

// The raw signal goes in high byte first, so 12000 (0x2EE0) becomes 2E E0; bits above the low 16
// would be lost.
Bytes report_frame(const Tag &tag, unsigned raw_signal, bool bad_crc) {
    // The payload starts at the frame's code byte: a field at frame index i
    // is at payload index i - QUORVIN_CODE_INDEX. Bytes not set stay zero.
    Bytes payload(QUORVIN_REPORT_LEN, 0x00);
    const auto at = [&](int frame_index) {
        return payload.begin() + (frame_index - QUORVIN_CODE_INDEX);
    };
    *at(QUORVIN_CODE_INDEX) = QUORVIN_TAG_REPORT_CODE;
    *at(QUORVIN_CODE_INDEX + 1) = REPORT_ANTENNA;
    std::copy(tag.epc.begin(), tag.epc.end(), at(QUORVIN_REPORT_EPC_INDEX));
    *at(QUORVIN_REPORT_SIGNAL_INDEX) = static_cast<std::uint8_t>(raw_signal >> 8);
    *at(QUORVIN_REPORT_SIGNAL_INDEX + 1) = static_cast<std::uint8_t>(raw_signal & 0xFF);
    std::copy(tag.tid.begin(), tag.tid.end(), at(QUORVIN_REPORT_TID_INDEX));
    Bytes frame = compose(payload);
    if (bad_crc) {
        // Done on the finished CRC: XOR with FF changes the byte whatever its value, so the check
        // cannot pass by chance.
        frame.back() ^= 0xFF;
    }
    return frame;
}

Bytes oversize_frame() {
    Bytes payload(OVERSIZE_PAYLOAD_BYTES, OVERSIZE_FILLER);
    payload[0] = OVERSIZE_CODE;
    return compose(payload);
}

Bytes garbage_run(SplitMix64 &garbage) {
    // Drawn below a size_t bound, so it fits one on 32-bit machines too.
    Bytes run(1 + static_cast<std::size_t>(garbage.below(GARBAGE_RUN_MAX)));
    for (std::uint8_t &byte : run) {
        byte = static_cast<std::uint8_t>(1 + garbage.below(BYTE_VALUES - 1));
    }
    return run;
}

namespace {

constexpr std::uint64_t ZERO_ONE_IN = 4;

// Takes one draw for a zero and two for another value, so the draws a run uses up depend on its
// content.
std::uint8_t noise_byte(SplitMix64 &draws) {
    if (draws.below(ZERO_ONE_IN) == 0) {
        return 0x00;
    }
    return static_cast<std::uint8_t>(1 + draws.below(BYTE_VALUES - 1));
}

} // namespace

Bytes noise_run(SplitMix64 &noise) {
    Bytes run(1 + static_cast<std::size_t>(noise.below(NOISE_RUN_MAX)));
    for (std::uint8_t &byte : run) {
        byte = noise_byte(noise);
    }
    return run;
}

Bytes long_frame(SplitMix64 &draws) {
    const std::size_t length =
        LONG_FRAME_LEN_MIN +
        static_cast<std::size_t>(draws.below(LONG_FRAME_LEN_MAX - LONG_FRAME_LEN_MIN + 1));
    Bytes payload(length);
    payload[0] = LONG_FRAME_CODE;
    for (std::size_t i = 1; i < length; ++i) {
        payload[i] = noise_byte(draws);
    }
    // Overwritten after the loop, so these two bytes still use their draws. Payload byte i is at
    // frame index i + 2: with LEN 252 the zeros land at 253 and 250.
    payload[length - 1] = 0x00;
    payload[length - 4] = 0x00;
    return compose(payload);
}

Bytes drawn_report(SplitMix64 &draws) {
    Tag tag;
    for (std::uint8_t &byte : tag.epc) {
        byte = static_cast<std::uint8_t>(draws.below(BYTE_VALUES));
    }
    for (std::uint8_t &byte : tag.tid) {
        byte = static_cast<std::uint8_t>(draws.below(BYTE_VALUES));
    }
    const auto raw = static_cast<unsigned>(SIGNAL_MIN + draws.below(SIGNAL_MAX - SIGNAL_MIN + 1));
    return report_frame(tag, raw, false);
}

// Errs towards false: a candidate whose LEN or end lies past known cannot be judged yet and counts
// as a possible frame.
bool false_starts_fail(const Bytes &bytes, std::size_t from, std::size_t to, std::size_t known) {
    known = std::min(known, bytes.size());
    for (std::size_t at = from; at < std::min(to, bytes.size()); ++at) {
        if (bytes[at] != 0x00) {
            continue;
        }
        if (at + 1 >= known) {
            return false; // its LEN is not known yet
        }
        const std::size_t length = bytes[at + 1];
        if (length == 0) {
            continue; // LEN is never 0: the second 00 is the start byte
        }
        // With LEN 1 at index 1, a candidate from index 0 ends at 5. The CRC then runs over the 4
        // bytes from LEN on, its own two included, which gives 0 for a correct frame.
        const std::size_t end = at + length + QUORVIN_FRAME_OVERHEAD;
        if (end > known || _quorvin_crc(bytes.data() + at + 1, end - at - 1) == 0) {
            return false;
        }
    }
    return true;
}

std::string hex_text(const Bytes &bytes) {
    std::string text;
    // Room for the longest piece: a blank, two digits and the NUL.
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
        text += pair;
    }
    return text;
}

} // namespace sim
