// The reader's frame: 00, LEN, LEN payload bytes (the first is the command
// code), then the CRC-16 of LEN and the payload, high byte first. Also the
// hexadecimal text helpers used to compose and print frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The frame's layout, for everything that builds, splits or reads frames.
inline constexpr std::uint8_t QUORVIN_START_BYTE = 0x00;
inline constexpr int QUORVIN_LEN_INDEX = 1;
inline constexpr int QUORVIN_CODE_INDEX = 2;
inline constexpr int QUORVIN_FRAME_OVERHEAD = 4; // start byte, LEN, two CRC bytes
inline constexpr int QUORVIN_PAYLOAD_MAX = 255;  // LEN is one byte
inline constexpr int QUORVIN_FRAME_MAX = QUORVIN_PAYLOAD_MAX + QUORVIN_FRAME_OVERHEAD;

// The monitor's frame buffer; a received frame keeps its last byte free, so
// the longest frame it takes is one byte shorter (LEN up to 251).
inline constexpr int QUORVIN_FRAME_BUFFER_SIZE = 256;
inline constexpr int QUORVIN_TEXT_PAYLOAD_MAX = 128;

// A tag report: code 0x97, then at fixed indices from the start byte the EPC,
// the raw signal value (big-endian, 16 bits) and the TID. The reader sends
// LEN 31; the fields are read at these indices whatever LEN holds.
inline constexpr std::uint8_t QUORVIN_TAG_REPORT_CODE = 0x97;
inline constexpr int QUORVIN_REPORT_LEN = 31;
inline constexpr int QUORVIN_REPORT_EPC_INDEX = 6;
inline constexpr int QUORVIN_REPORT_SIGNAL_INDEX = 18;
inline constexpr int QUORVIN_REPORT_TID_INDEX = 21;
inline constexpr int QUORVIN_REPORT_ID_BYTES = 12;

// CRC-16/UMTS: polynomial 0x8005, initial value 0, no reflection, no final XOR.
inline constexpr std::uint16_t QUORVIN_CRC_POLYNOMIAL = 0x8005;

constexpr std::array<std::uint16_t, 256> _quorvin_make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) != 0 ? (reg << 1) ^ QUORVIN_CRC_POLYNOMIAL : reg << 1;
        }
        table[i] = static_cast<std::uint16_t>(reg);
    }
    return table;
}

inline constexpr std::array<std::uint16_t, 256> _quorvin_crc_table = _quorvin_make_crc_table();

// The CRC register after one more byte: one table lookup, two shifts, two XORs.
constexpr std::uint16_t _quorvin_crc_step(std::uint16_t reg, std::uint8_t byte) {
    return static_cast<std::uint16_t>((reg << 8) ^ _quorvin_crc_table[(byte ^ (reg >> 8)) & 0xFFu]);
}

// CRC of count bytes; 0 for a null pointer or a count of 0. A leading 0x00
// leaves it unchanged, and the CRC over bytes followed by their CRC is 0.
constexpr std::uint16_t _quorvin_crc(const std::uint8_t *data, std::size_t count) {
    std::uint16_t reg = 0;
    if (data == nullptr) {
        return reg;
    }
    for (std::size_t i = 0; i < count; ++i) {
        reg = _quorvin_crc_step(reg, data[i]);
    }
    return reg;
}

// Builds the frame for count payload bytes (0 to 255) into frame[0..count+3].
// Returns count + 4, or 0 when that exceeds size (the buffer is not touched).
// An empty payload gives 00 00 00 00, which no receiver takes for a frame:
// every frame received carries at least its command code.
int quorvin_compose_bin(const std::uint8_t *payload, int count, std::uint8_t *frame, int size);

// The same for a payload given as hexadecimal digit pairs ("65100105"): at
// most 128 bytes; an odd last digit is ignored; a pair that isn't hexadecimal
// gives what "%2hhx" makes of it (0 when it converts nothing).
int quorvin_compose(const char *text, std::uint8_t *frame, int size);

// Converts min(max, strlen(text) / 2) digit pairs into out; a pair that
// converts nothing leaves its byte as it was. Returns that count. Part of the
// codec for completeness: the programs compose with quorvin_compose instead.
int h2b(const char *text, std::uint8_t *out, int max);

// Writes min(count, (size - 1) / 2) bytes as upper-case digit pairs and a NUL.
// Returns the number of digits written; with nothing to write, out is untouched.
int b2h(const std::uint8_t *in, int count, char *out, int size);

// Prints each byte as "%02X " and then a newline to standard output.
void quorvin_dump(const std::uint8_t *bytes, int count);
