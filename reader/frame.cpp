/*
 * Builds outgoing frames from binary or hexadecimal payloads and turns bytes back into hexadecimal
 * text. Text commands are parsed into a zeroed local payload, then pass through the binary
 * composer, which adds the start byte, LEN and CRC. Nothing is kept between calls.
 */
#include "frame.h"

#include "lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Entry 3 has to equal entry 1 XOR entry 2: 8005 ^ 800F = 000A.
static_assert(_quorvin_crc_table[1] == 0x8005 && _quorvin_crc_table[2] == 0x800F &&
              _quorvin_crc_table[3] == 0x000A);

int quorvin_compose_bin(const std::uint8_t *payload, int count, std::uint8_t *frame, int size) {
    // count is bounded before the overhead is added, so the sum can't overflow.
    if (count < 0 || count > QUORVIN_PAYLOAD_MAX || frame == nullptr ||
        (payload == nullptr && count > 0) || count + QUORVIN_FRAME_OVERHEAD > size) {
        return 0;
    }
    frame[0] = 0x00;
    frame[1] = static_cast<std::uint8_t>(count);
    std::copy_n(payload, count, frame + 2);
    const std::uint16_t crc = _quorvin_crc(frame + 1, static_cast<std::size_t>(count) + 1);
    frame[count + 2] = static_cast<std::uint8_t>(crc >> 8);
    frame[count + 3] = static_cast<std::uint8_t>(crc & 0xFF);
    return count + QUORVIN_FRAME_OVERHEAD;
}

int quorvin_compose(const char *text, std::uint8_t *frame, int size) {
    std::uint8_t payload[QUORVIN_TEXT_PAYLOAD_MAX] = {};
    // The scan stops at 256 characters, so longer text is cut to 128 bytes instead of overrunning
    // payload.
    const int pairs = static_cast<int>(strnlen(text, 2 * QUORVIN_TEXT_PAYLOAD_MAX) / 2);
    for (int i = 0; i < pairs; ++i) {
        std::sscanf(text + 2 * i, "%2hhx", &payload[i]);
    }
    return quorvin_compose_bin(payload, pairs, frame, size);
}

int h2b(const char *text, std::uint8_t *out, int max) {
    if (max <= 0) {
        return 0;
    }
    const int pairs = static_cast<int>(strnlen(text, 2 * static_cast<std::size_t>(max)) / 2);
    for (int i = 0; i < pairs; ++i) {
        std::sscanf(text + 2 * i, "%2hhx", &out[i]);
    }
    return pairs;
}

int b2h(const std::uint8_t *in, int count, char *out, int size) {
    if (count <= 0 || size < 3) {
        return 0;
    }
    // One place is kept for the NUL: size 25 takes 12 bytes, size 6 only 2.
    const int n = std::min(count, (size - 1) / 2);
    for (int i = 0; i < n; ++i) {
        out[2 * i] = QUORVIN_LINE_HEX_DIGITS[in[i] >> 4];
        out[2 * i + 1] = QUORVIN_LINE_HEX_DIGITS[in[i] & 0x0F];
    }
    out[2 * n] = '\0';
    return 2 * n;
}

void quorvin_dump(const std::uint8_t *bytes, int count) {
    for (int i = 0; i < count; ++i) {
        std::putchar(QUORVIN_LINE_HEX_DIGITS[bytes[i] >> 4]);
        std::putchar(QUORVIN_LINE_HEX_DIGITS[bytes[i] & 0x0F]);
        std::putchar(QUORVIN_LINE_BYTE_END);
    }
    // On a line-buffered stdout this newline sends the whole line, with the prefix quorvin_send
    // printed.
    std::putchar('\n');
}
