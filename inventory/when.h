// Times as the command line writes them, and as the answers print them.
#pragma once

#include "result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace inventory {

// A time of the command line, in ms since the Unix epoch (UTC):
//   ISO 8601: 2026-12-18T14:00:00Z, 2026-12-18T14:00:00.250Z,
//             2026-12-18T14:00Z, 2026-12-18 (midnight UTC), and an offset
//             instead of Z: 2026-12-18T15:00:00+01:00
//   relative to now_ms: now, -90s, -30m, -2h, -7d
// Anything else is an error that names the text.
common::Result<std::int64_t> parse_time(std::string_view text, std::int64_t now_ms);

// ISO 8601 in UTC with milliseconds: 2026-12-18T14:00:00.000Z.
std::string format_time(std::int64_t ms);

} // namespace inventory
