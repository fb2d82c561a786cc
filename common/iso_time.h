// The one home of a time's ISO 8601 text, the bridges' stamps: UTC with
// milliseconds ("2026-12-16T07:46:15.123Z"), to and from ms since the Unix
// epoch, and the calendar arithmetic under it (the proleptic Gregorian
// calendar, after H. Hinnant's public domain algorithms). No clock, no time
// zone, no locale: a stamp means the same on every box. It knows no other
// grammar of times (the inventory's command line has its own, on this
// calendar). Inline, so that a program links nothing for it and the bridge's
// hot path (put_iso_time, once per message) pays no call.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;

struct Date {
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// The date of a day counted from 1970-01-01.
constexpr Date civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(days - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Days since 1970-01-01 of a date.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// month 1..12.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr std::array<unsigned, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS.at(month - 1);
}

namespace detail {

inline void put_digits(std::string &out, std::int64_t value, int width) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    const auto length = static_cast<int>(end - buffer.data());
    out.append(static_cast<std::size_t>(std::max(0, width - length)), '0');
    out.append(buffer.data(), end);
}

// Exactly count digits at text[at...], as a number.
constexpr std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

} // namespace detail

// "2026-12-16T07:46:15.123Z" appended to out: always three digits of
// milliseconds.
inline void put_iso_time(std::string &out, std::int64_t wall_ms) {
    std::int64_t days = wall_ms / MS_PER_DAY;
    std::int64_t in_day = wall_ms % MS_PER_DAY;
    if (in_day < 0) {
        in_day += MS_PER_DAY;
        --days;
    }
    const Date date = civil_from_days(days);
    detail::put_digits(out, date.year, 4);
    out += '-';
    detail::put_digits(out, date.month, 2);
    out += '-';
    detail::put_digits(out, date.day, 2);
    out += 'T';
    detail::put_digits(out, in_day / 3'600'000, 2);
    out += ':';
    detail::put_digits(out, in_day / 60'000 % 60, 2);
    out += ':';
    detail::put_digits(out, in_day / 1000 % 60, 2);
    out += '.';
    detail::put_digits(out, in_day % 1000, 3);
    out += 'Z';
}

// The same as a string of its own.
inline std::string iso_time(std::int64_t wall_ms) {
    std::string out;
    out.reserve(24);
    put_iso_time(out, wall_ms);
    return out;
}

// A stamp as the bridges write it: "YYYY-MM-DDTHH:MM:SS.mmmZ", the
// milliseconds optional (one to three digits, as a fraction); nothing else
// (no offset, no spaces). A date that does not exist (February 30th, hour
// 24) is refused.
constexpr std::optional<std::int64_t> parse_iso_time(std::string_view text) {
    // 2026-12-16T07:46:15.123Z
    // 0123456789012345678901234
    const auto year = detail::digits(text, 0, 4);
    const auto month = detail::digits(text, 5, 2);
    const auto day = detail::digits(text, 8, 2);
    const auto hour = detail::digits(text, 11, 2);
    const auto minute = detail::digits(text, 14, 2);
    const auto second = detail::digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::int64_t ms = 0;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::size_t count = 0;
        std::int64_t scale = 100;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
            ms += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (count == 0 || count > 3) {
            return std::nullopt;
        }
    }
    if (at + 1 != text.size() || text[at] != 'Z') {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    return days_from_civil(*year, *month, *day) * MS_PER_DAY +
           ((static_cast<std::int64_t>(*hour) * 60 + *minute) * 60 + *second) * 1000 + ms;
}

} // namespace common
