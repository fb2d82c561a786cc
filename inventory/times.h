// The bridges' stamps: UTC, ISO 8601 with milliseconds
// ("2026-12-16T07:46:15.123Z"), to and from ms since the Unix epoch, as the
// inventory's core names them; the text has one home, common/iso_time.h.
// The command line's relative times ("-2h", "now") are not here: they need
// a now (when.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inventory {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", the milliseconds optional (one to three
// digits, as a fraction); nothing else (no offset, no spaces). A date that
// does not exist (February 30th, hour 24) is refused.
std::optional<std::int64_t> parse_stamp(std::string_view text);

// Always with three digits of milliseconds, as the bridges write them.
std::string format_stamp(std::int64_t ms);

} // namespace inventory
