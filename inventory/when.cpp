/*
 * Turns a time typed on the command line into ms since the epoch, choosing the form by its first
 * character: a digit means ISO, anything else a time relative to the caller's now_ms. Both readers
 * give nothing for a text they cannot take whole, and parse_time alone turns that into an error.
 * The ISO reader walks left to right with one position, which its two helpers move only when they
 * succeed.
 */
#include "when.h"

#include "iso_time.h"

#include <charconv>
#include <optional>

namespace inventory {

namespace {

constexpr std::int64_t SECOND_MS = 1000;
constexpr std::int64_t MINUTE_MS = 60 * SECOND_MS;
constexpr std::int64_t HOUR_MS = 60 * MINUTE_MS;
constexpr std::int64_t DAY_MS = 24 * HOUR_MS;

// Reads exactly n digits at pos.
std::optional<unsigned> digits(std::string_view text, std::size_t &pos, std::size_t n) {
    if (text.size() < pos + n) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return value;
}

bool take(std::string_view text, std::size_t &pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
    std::size_t pos = 0;
    // Exactly four digits, so a shorter year or one with a sign is refused.
    const auto year = digits(text, pos, 4);
    if (!year || !take(text, pos, '-')) {
        return std::nullopt;
    }
    const auto month = digits(text, pos, 2);
    if (!month || *month < 1 || *month > 12 || !take(text, pos, '-')) {
        return std::nullopt;
    }
    const auto day = digits(text, pos, 2);
    // The month is checked before this, so days_in_month is asked only about 1 to 12; 2026-02-30
    // stops here instead of running into March.
    if (!day || *day < 1 || *day > common::days_in_month(*year, *month)) {
        return std::nullopt;
    }
    const std::int64_t date_ms = common::days_from_civil(*year, *month, *day) * DAY_MS;
    // Only a bare date may end without a zone. Once a T follows, Z or an offset is required.
    if (pos == text.size()) {
        return date_ms;
    }
    if (!take(text, pos, 'T')) {
        return std::nullopt;
    }
    const auto hour = digits(text, pos, 2);
    if (!hour || *hour > 23 || !take(text, pos, ':')) {
        return std::nullopt;
    }
    const auto minute = digits(text, pos, 2);
    if (!minute || *minute > 59) {
        return std::nullopt;
    }
    std::int64_t ms = date_ms + *hour * HOUR_MS + *minute * MINUTE_MS;
    if (take(text, pos, ':')) {
        const auto second = digits(text, pos, 2);
        if (!second || *second > 59) {
            return std::nullopt;
        }
        ms += *second * SECOND_MS;
        if (take(text, pos, '.')) {
            // Milliseconds; finer digits are read and dropped.
            std::int64_t fraction = 0;
            std::size_t n = 0;
            // n counts every digit but only the first three enter the value: .1239 gives 123.
            // Fewer are scaled up below, so .25 gives 25 with n at 2, then 250.
            for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
                if (n < 3) {
                    fraction = fraction * 10 + (text[pos] - '0');
                }
            }
            if (n == 0) {
                return std::nullopt;
            }
            for (; n < 3; ++n) {
                fraction *= 10;
            }
            ms += fraction;
        }
    }
    // A time needs its zone: Z or an offset from UTC, never the box's own.
    if (take(text, pos, 'Z')) {
        return pos == text.size() ? std::optional(ms) : std::nullopt;
    }
    // The sign is remembered, since it decides the direction of the shift at the end.
    const bool ahead = take(text, pos, '+');
    if (!ahead && !take(text, pos, '-')) {
        return std::nullopt;
    }
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours || *offset_hours > 23 || !take(text, pos, ':')) {
        return std::nullopt;
    }
    const auto offset_minutes = digits(text, pos, 2);
    if (!offset_minutes || *offset_minutes > 59 || pos != text.size()) {
        return std::nullopt;
    }
    const std::int64_t offset = *offset_hours * HOUR_MS + *offset_minutes * MINUTE_MS;
    // A clock ahead of UTC shows a later hour, so its offset is taken off: 15:00+01:00 becomes
    // 14:00Z, while 13:00-01:00 becomes the same 14:00Z.
    return ahead ? ms - offset : ms + offset;
}

std::optional<std::int64_t> parse_relative(std::string_view text, std::int64_t now_ms) {
    if (text == "now") {
        return now_ms;
    }
    // The shortest form is a minus, one digit and a unit, so number below has at least one
    // character and its front() may be read.
    if (text.size() < 3 || text.front() != '-') {
        return std::nullopt;
    }
    const std::string_view number = text.substr(1, text.size() - 2);
    std::int64_t amount = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), amount);
    // from_chars accepts a minus of its own, so without the sign check --5m would become a time in
    // the future. The end check refuses leftovers, as in -2xh.
    if (ec != std::errc() || end != number.data() + number.size() || number.front() == '-' ||
        number.front() == '+') {
        return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (text.back()) {
    case 's':
        unit = SECOND_MS;
        break;
    case 'm':
        unit = MINUTE_MS;
        break;
    case 'h':
        unit = HOUR_MS;
        break;
    case 'd':
        unit = DAY_MS;
        break;
    default:
        return std::nullopt;
    }
    // Beyond a million days back is no time the store holds.
    if (amount > 1'000'000 * DAY_MS / unit) {
        return std::nullopt;
    }
    // The limit was divided by the unit before the comparison, so this product cannot overflow: it
    // is at most 86,400,000,000,000. For -2h it is 7,200,000.
    return now_ms - amount * unit;
}

} // namespace

common::Result<std::int64_t> parse_time(std::string_view text, std::int64_t now_ms) {
    // An empty text has no front() to look at; it goes to the relative reader, which refuses it.
    const auto ms = !text.empty() && text.front() >= '0' && text.front() <= '9' ? parse_iso(text)
                                                                                 : parse_relative(text, now_ms);
    if (!ms) {
        return common::Error{"not a time: '" + std::string(text) +
                             "' (2026-12-18T14:00:00Z, 2026-12-18T14:00Z, 2026-12-18, an offset such as +01:00 "
                             "instead of Z, or now, -90s, -30m, -2h, -7d)"};
    }
    return *ms;
}

std::string format_time(std::int64_t ms) {
    return common::iso_time(ms);
}

} // namespace inventory
