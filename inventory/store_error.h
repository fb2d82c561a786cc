// A store's errors, told apart where the caller acts on the difference: a
// disk without room is waited out (ingest pauses, keeps its batch, and
// commits it again once there is room), and so is a server that went away;
// any other error is said and ends.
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

// A store behind a connection that went away (its server stopped or
// restarted, the network between): waited out like a full disk, with
// back-off; the store connects again on its next call.
inline constexpr std::string_view UNAVAILABLE_PREFIX = "the store is unavailable: ";

inline common::Error unavailable_error(const std::string &text) {
    return common::Error{std::string(UNAVAILABLE_PREFIX) + text};
}

inline bool is_unavailable(const common::Error &error) {
    return error.text.rfind(UNAVAILABLE_PREFIX, 0) == 0;
}

} // namespace inventory
