// The field names of the answers' JSON, the command line's --json and the
// broker's answers alike; the command line's table headers are their upper
// case.
#pragma once

namespace inventory::field {

inline constexpr const char *TID = "tid";
inline constexpr const char *EPC = "epc";
inline constexpr const char *ZONE = "zone";
inline constexpr const char *READER = "reader";
inline constexpr const char *ARRIVED = "arrived";
inline constexpr const char *LEFT = "left";
inline constexpr const char *END = "end";
inline constexpr const char *COUNT = "count";
inline constexpr const char *RSSI_MAX = "rssi_max";
inline constexpr const char *SINCE = "since";
inline constexpr const char *UNTIL = "until";
inline constexpr const char *STAYS = "stays";
inline constexpr const char *PLACE = "place";
inline constexpr const char *KIND = "kind";
inline constexpr const char *TIME = "time";
inline constexpr const char *ZONES = "zones";
inline constexpr const char *TAGS = "tags";

} // namespace inventory::field
