/*
 * Takes paired readings of the wall and monotonic clocks, and turns wall milliseconds into ISO
 * 8601 text in UTC. read() samples both clocks and hands them to Stamps::at(), which answers with
 * the monotonic time plus an offset it keeps between calls. Formatting is separate and keeps no
 * state: put_iso_time() splits a time into day and time of day, and civil_from_days() finds the
 * date.
 */
#include "stamps.h"

#include "clock.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace bridge {

namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;

// algorithm of H. Hinnant), so that no time zone or locale is consulted.
struct Date {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
// Takes days since 1970-01-01 and counts in years that start in March, so that the leap day falls
// last. Day 0 becomes 719468: era 4, yoe 369, doy 306, mp 10, hence 1970-01-01.
Date civil_from_days(std::int64_t days) {
    days += 719468;
    // Rounds down for negative days too, which keeps doe within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void put_digits(std::string &out, std::int64_t value, int width) {
    // 24 characters hold any 64-bit value, so the conversion cannot run out of room.
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    const auto length = static_cast<int>(end - buffer.data());
    out.append(static_cast<std::size_t>(std::max(0, width - length)), '0');
    out.append(buffer.data(), end);
}

} // namespace

void put_iso_time(std::string &out, std::int64_t wall_ms) {
    std::int64_t days = wall_ms / MS_PER_DAY;
    std::int64_t in_day = wall_ms % MS_PER_DAY;
    // Before 1970 the remainder is negative: -1 ms becomes day -1 and 86'399'999 ms.
    if (in_day < 0) {
        in_day += MS_PER_DAY;
        --days;
    }
    const Date date = civil_from_days(days);
    put_digits(out, date.year, 4);
    out += '-';
    put_digits(out, date.month, 2);
    out += '-';
    put_digits(out, date.day, 2);
    out += 'T';
    put_digits(out, in_day / 3'600'000, 2);
    out += ':';
    put_digits(out, in_day / 60'000 % 60, 2);
    out += ':';
    put_digits(out, in_day / 1000 % 60, 2);
    out += '.';
    put_digits(out, in_day % 1000, 3);
    out += 'Z';
}

std::string iso_time(std::int64_t wall_ms) {
    std::string out;
    out.reserve(24);
    put_iso_time(out, wall_ms);
    return out;
}

Instant Stamps::at(std::int64_t wall_ms, std::int64_t mono_ms) {
    if (!clock_offset_ms_) {
        clock_offset_ms_ = wall_ms - mono_ms;
        stamp_offset_ms_ = *clock_offset_ms_;
    }
    // Compared with the clock's own offset, not the stamp offset, so that a step back is counted
    // once and not again at each later call.
    const std::int64_t step = wall_ms - (mono_ms + *clock_offset_ms_);
    if (step > MAX_DRIFT_MS || step < -MAX_DRIFT_MS) {
        clock_offset_ms_ = wall_ms - mono_ms;
        last_step_ms_ = step;
        ++steps_;
    }
    // A step forward is followed; a step back is not, so that a run's stamps
    // never go back (a retained status older than the one before it, a
    // message stamped before the one it follows).
    stamp_offset_ms_ = std::max(stamp_offset_ms_, *clock_offset_ms_);
    return {mono_ms + stamp_offset_ms_, mono_ms};
}

Instant read(Stamps &stamps) {
    const std::int64_t mono_ms = monotonic_ms();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return stamps.at(static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1'000'000, mono_ms);
}

} // namespace bridge
