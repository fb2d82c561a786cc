// A store's errors, told apart where the caller acts on the difference: a
// disk without room is waited out (ingest pauses, keeps its batch, and
// commits it again once there is room), any other error is said and ends.
// Every backend words a full disk with this prefix, so that the caller
// needs no backend's codes.
#pragma once

#include "result.h"

#include <string>
#include <string_view>

namespace inventory {

inline constexpr std::string_view NO_ROOM_PREFIX = "no room on the disk: ";

inline common::Error no_room_error(const std::string &text) {
    return common::Error{std::string(NO_ROOM_PREFIX) + text};
}

inline bool is_no_room(const common::Error &error) {
    return error.text.rfind(NO_ROOM_PREFIX, 0) == 0;
}

} // namespace inventory
