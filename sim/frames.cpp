#include "frames.h"

#include "frame.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim {

namespace {

constexpr int BYTE_VALUES = 256;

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

bool crc_ok(const Bytes &frame) {
    // The CRC run over LEN, the payload and the CRC itself comes out as 0.
    return frame.size() >= QUORVIN_FRAME_OVERHEAD &&
           _quorvin_crc(frame.data() + 1, frame.size() - 1) == 0;
}

Bytes reply_frame(std::uint8_t code, std::uint8_t status) {
    return compose({code, status});
}

Bytes report_frame(const Tag &tag, unsigned raw_signal, bool bad_crc) {
    Bytes payload{TAG_REPORT_CODE, REPORT_ANTENNA, 0x00, 0x00};
    payload.insert(payload.end(), tag.epc.begin(), tag.epc.end());
    payload.push_back(static_cast<std::uint8_t>(raw_signal >> 8));
    payload.push_back(static_cast<std::uint8_t>(raw_signal & 0xFF));
    payload.push_back(0x00);
    payload.insert(payload.end(), tag.tid.begin(), tag.tid.end());
    Bytes frame = compose(payload);
    if (bad_crc) {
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
    Bytes run(1 + garbage.below(GARBAGE_RUN_MAX));
    for (std::uint8_t &byte : run) {
        byte = static_cast<std::uint8_t>(1 + garbage.below(BYTE_VALUES - 1));
    }
    return run;
}

std::string hex_text(const Bytes &bytes) {
    std::string text;
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
        text += pair;
    }
    return text;
}

} // namespace sim
