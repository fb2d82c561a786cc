// Any command text: the frame composed from it always fits its buffer, is
// 00, LEN, the payload and the CRC that leaves zero over the frame, and its
// payload is the text's digit pairs as decoded here, apart from the
// library's own conversion: a pair of two hexadecimal digits is that byte;
// a pair that begins with anything else than a digit, a blank or a sign
// converts nothing (0); a digit followed by something else than a digit is
// that one digit. Pairs that begin with a blank, a sign or "0x" are
// left to "%2hhx" (it reads on past the pair) and not compared.
#include "frame.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<int> digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

bool blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The byte a pair must give, or nullopt where it is not compared.
std::optional<std::uint8_t> decoded(char first, char second) {
    const auto high = digit(first);
    const auto low = digit(second);
    if (high && low) {
        return static_cast<std::uint8_t>(*high * 16 + *low);
    }
    if (!high) {
        return blank(first) || first == '+' || first == '-' ? std::nullopt
                                                            : std::optional<std::uint8_t>(0);
    }
    if (first == '0' && (second == 'x' || second == 'X')) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*high);
}

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE + 1> frame{};
    frame.back() = 0xEE;
    const int n = quorvin_compose(text.c_str(), frame.data(), QUORVIN_FRAME_BUFFER_SIZE);
    const std::size_t length = std::min(text.find('\0'), text.size());
    const std::size_t pairs = std::min<std::size_t>(length / 2, QUORVIN_TEXT_PAYLOAD_MAX);
    check(n == static_cast<int>(pairs) + 4 && frame[0] == 0x00 && frame[1] == pairs &&
          frame.back() == 0xEE &&
          _quorvin_crc(frame.data() + 1, static_cast<std::size_t>(n) - 1) == 0);
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto byte = decoded(text[2 * i], text[2 * i + 1]);
        check(!byte || frame[2 + i] == *byte);
    }
    return 0;
}
