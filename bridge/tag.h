// The figures the bridge keeps for one present tag, and how they read at a
// later moment. It knows the clocks (stamps.h) and nothing of how tags
// arrive or depart (presence.h) or which page holds them (present.h).
#pragma once

#include "stamps.h"

#include <cstdint>
#include <string>

namespace bridge {

// The figures kept for a tag while it is present.
struct TagFigures {
    std::string tid;
    std::string epc; // the latest
    std::int64_t first_seen_ms = 0; // wall clock
    std::int64_t last_seen_ms = 0;
    std::int64_t last_seen_mono_ms = 0;
    std::uint64_t count = 0;
    int rssi = 0; // the latest
    int rssi_max = 0;
    std::uint64_t last_seq = 0;
    std::int64_t first_seen_mono_ms = 0;
    // Where the tag is in the present pages (present.h): its page, and its
    // place on that page.
    std::uint32_t page = 0;
    std::uint32_t place = 0;
};


// The tag's times restated with now's anchor: a tag seen before a step of
// the wall clock keeps first_seen <= last_seen <= now.
inline TagFigures restated(const TagFigures &tag, const common::Instant &now) {
    TagFigures out = tag;
    out.first_seen_ms = common::wall_of(now, tag.first_seen_mono_ms);
    out.last_seen_ms = common::wall_of(now, tag.last_seen_mono_ms);
    return out;
}

} // namespace bridge
