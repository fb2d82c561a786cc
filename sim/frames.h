// The frames the simulated reader sends, and the helpers to check and print
// the ones it receives. Frames are built with the reader library's codec.
#pragma once

#include "prng.h"
#include "tags.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t TAG_REPORT_CODE = 0x97;
inline constexpr std::uint8_t OVERSIZE_CODE = 0x96;

// A reply's payload is the command's code and one status byte.
inline constexpr std::uint8_t STATUS_OK = 0x00;
inline constexpr std::uint8_t STATUS_BAD_CRC = 0x01;

// A report's payload: code 0x97, antenna, two reserved zero bytes, EPC, raw
// signal (big-endian), a reserved zero byte, TID.
inline constexpr std::uint8_t REPORT_ANTENNA = 0x01;
inline constexpr std::size_t REPORT_PAYLOAD_BYTES = 31;
inline constexpr std::size_t REPORT_FRAME_BYTES = REPORT_PAYLOAD_BYTES + 4;

// LEN 255: four bytes more than the monitor's 256-byte buffer takes.
inline constexpr std::size_t OVERSIZE_PAYLOAD_BYTES = 255;
inline constexpr std::size_t OVERSIZE_FRAME_BYTES = OVERSIZE_PAYLOAD_BYTES + 4;
inline constexpr std::uint8_t OVERSIZE_FILLER = 0xEE;

inline constexpr std::size_t GARBAGE_RUN_MAX = 8;

// 00, LEN, payload, CRC; the payload must hold 1 to 255 bytes.
Bytes compose(const Bytes &payload);

// Whether a whole frame (from its start byte to its CRC) carries the right CRC.
bool crc_ok(const Bytes &frame);

Bytes reply_frame(std::uint8_t code, std::uint8_t status);

// With bad_crc the CRC's low byte is inverted.
Bytes report_frame(const Tag &tag, unsigned raw_signal, bool bad_crc);

// Code 0x96 and 254 filler bytes. None of its bytes, CRC included, is 0x00,
// so a receiver that gives up on it part way finds the next start byte.
Bytes oversize_frame();

// 1 to GARBAGE_RUN_MAX bytes from 0x01 to 0xFF: first a draw for the length,
// then one draw per byte. Never 0x00, so a receiver that drops bytes until a
// start byte still finds every frame that follows.
Bytes garbage_run(SplitMix64 &garbage);

// "00 01 61": upper-case pairs separated by blanks.
std::string hex_text(const Bytes &bytes);

} // namespace sim
