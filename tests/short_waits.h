// The short waits that short_waits_test links in place of the programs' own
// (reader/waits.h): a byte wait of 100 ms, a reconnect pause second of 50 ms.
#pragma once

namespace test {

inline constexpr int SHORT_BYTE_WAIT_MS = 100;
inline constexpr int SHORT_SECOND_MS = 50;

} // namespace test
