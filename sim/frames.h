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

inline constexpr std::uint8_t OVERSIZE_CODE = 0x96;

// A reply's payload is the command's code and one status byte, 00: commands
// whose CRC is wrong are dropped unanswered.
inline constexpr std::uint8_t STATUS_OK = 0x00;

// A report (layout in reader/frame.h): code 0x97, the antenna, two reserved
// zero bytes, EPC, raw signal, a reserved zero byte, TID.
inline constexpr std::uint8_t REPORT_ANTENNA = 0x01;

// LEN 255: four bytes more than the monitor's 256-byte buffer takes.
inline constexpr std::size_t OVERSIZE_PAYLOAD_BYTES = 255;
inline constexpr std::size_t OVERSIZE_FRAME_BYTES = OVERSIZE_PAYLOAD_BYTES + 4;
inline constexpr std::uint8_t OVERSIZE_FILLER = 0xEE;

inline constexpr std::size_t GARBAGE_RUN_MAX = 8;
inline constexpr std::size_t NOISE_RUN_MAX = 8;

// A legal LEN from 252 to 255 makes a frame of 256 to 259 bytes, more than the
// monitor's 256-byte buffer takes with its spare byte.
inline constexpr std::uint8_t LONG_FRAME_CODE = 0x98;
inline constexpr std::size_t LONG_FRAME_LEN_MIN = 252;
inline constexpr std::size_t LONG_FRAME_LEN_MAX = 255;

// 00, LEN, payload, CRC; the payload must hold 1 to 255 bytes.
Bytes compose(const Bytes &payload);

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

// 1 to NOISE_RUN_MAX bytes: a draw for the length, then per byte a draw that
// makes it 00 one time in four and, when it is not, a draw for its value
// from 01 to FF.
Bytes noise_run(SplitMix64 &noise);

// LEN from 252 to 255 (one draw), code 0x98, the other payload bytes drawn as
// noise's are, then the last payload byte and the fourth from last set to
// 00; a correct CRC.
Bytes long_frame(SplitMix64 &draws);

// A report for a tag of no population: twelve EPC bytes, twelve TID bytes
// (one draw each), then the raw signal, 2000 to 12000.
Bytes drawn_report(SplitMix64 &draws);

// A receiver that checks CRCs and examines again the bytes of a failed
// candidate may take any 00 for a start byte: true when every candidate
// that begins at a 00 in bytes[from..to) - 00, LEN (not 00), LEN + 2 more
// bytes - lies within bytes[0..known) and fails its CRC, so that no false
// frame can come of them.
bool false_starts_fail(const Bytes &bytes, std::size_t from, std::size_t to, std::size_t known);

// "00 01 61": upper-case pairs separated by blanks.
std::string hex_text(const Bytes &bytes);

} // namespace sim
