// What one monitor line says: a sighting in its exact form, a frame sent or
// received, the reader unreachable or lost, or anything else. It knows the
// monitor's line texts (lines.h) and nothing of tags present, the reader's
// state or messages.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

struct Sighting {
    std::string tid;
    std::string epc;
    int rssi = 0;
};

enum class LineKind { sighting, send, recv, connect_failed, connection_lost, other };

struct Line {
    LineKind kind = LineKind::other;
    Sighting sighting; // for LineKind::sighting
};

// One monitor line without its newline. A PRESENT line counts as a sighting
// only when it has its exact form; anything else is passed on as it is.
Line parse_line(std::string_view text);

} // namespace bridge
