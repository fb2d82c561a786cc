// Any command text: the frame composed from it always fits its buffer and
// carries a CRC that leaves zero over the whole frame.
#include "frame.h"

#include <array>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::array<std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE + 1> frame{};
    frame.back() = 0xEE;
    const int n = quorvin_compose(text.c_str(), frame.data(), QUORVIN_FRAME_BUFFER_SIZE);
    const std::size_t pairs = std::min<std::size_t>(
        text.find('\0') == std::string::npos ? text.size() / 2 : text.find('\0') / 2,
        QUORVIN_TEXT_PAYLOAD_MAX);
    if (n != static_cast<int>(pairs) + 4 || frame[1] != pairs || frame.back() != 0xEE ||
        _quorvin_crc(frame.data() + 1, static_cast<std::size_t>(n) - 1) != 0) {
        std::abort();
    }
    return 0;
}
