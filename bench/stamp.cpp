/*
 * Finds a marker in a line of text and reads the fixed-width hex time right after it, giving
 * nothing if the marker, a digit or the full width is missing.
 */
#include "stamp.h"

namespace stamp {

std::optional<std::uint64_t> hex_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        // For "1F", value is 1, then 16 | 15 = 31.
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

std::optional<long long> sent_ns_after(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos || text.size() < at + marker.size() + TIME_DIGITS) {
        return std::nullopt;
    }
    const auto value = hex_value(text.substr(at + marker.size(), TIME_DIGITS));
    if (!value) {
        return std::nullopt;
    }
    return static_cast<long long>(*value);
}

} // namespace stamp
