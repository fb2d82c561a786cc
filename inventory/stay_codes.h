// How a stay's end is written in a store: fixed numbers, whatever the
// enum's order, the same in every backend.
#pragma once

#include "stay.h"

#include <array>
#include <optional>

namespace inventory {

struct EndCode {
    StayEnd end;
    int code;
};
inline constexpr std::array<EndCode, 4> END_CODES{{
    {StayEnd::open, 0},
    {StayEnd::departed, 1},
    {StayEnd::moved, 2},
    {StayEnd::reader_lost, 3},
}};

inline int code_of(StayEnd end) {
    for (const EndCode &e : END_CODES) {
        if (e.end == end) {
            return e.code;
        }
    }
    return 0;
}

inline std::optional<StayEnd> end_of(int code) {
    for (const EndCode &e : END_CODES) {
        if (e.code == code) {
            return e.end;
        }
    }
    return std::nullopt;
}

} // namespace inventory
