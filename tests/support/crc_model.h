// The tests' own model of the frame CRC, written apart from the product's
// table-driven code so that a fault there can't hide in both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace test {

// CRC-16/UMTS bit by bit, as tag-monitor(1) states it: polynomial 0x8005, initial
// value 0, no reflection, no final XOR.
inline std::uint16_t crc_bitwise(const std::uint8_t *data, std::size_t count) {
    std::uint16_t reg = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reg ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ 0x8005)
                                      : static_cast<std::uint16_t>(reg << 1);
        }
    }
    return reg;
}

} // namespace test
