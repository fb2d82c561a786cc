// A tag's stay in one zone: the row the inventory keeps as its history, and
// what every question (where, history, at, zones) is answered from. It
// knows nothing of MQTT, of the location rule or of how it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace inventory {

// How a stay ended. A stay is open while its tag is there, and also while
// its reader is lost (the tag is then unknown, not gone): a lost reader is
// no evidence that its tags left.
enum class StayEnd {
    open,
    departed,    // no reader holds the tag any more
    moved,       // the tag's location went to another zone
    reader_lost, // its reader was lost, and the tag was not there when it came back
};

// How an end is named in the site's messages and the questions' answers.
inline const char *end_name(StayEnd end) {
    switch (end) {
    case StayEnd::open:
        return "open";
    case StayEnd::departed:
        return "departed";
    case StayEnd::moved:
        return "moved";
    case StayEnd::reader_lost:
        return "reader_lost";
    }
    return "open";
}

// One stay is one tag (its TID) at one zone from arrived_ms; the pair
// (tid, arrived_ms) is its key: the core sends a stay again, whole, each
// time it changes, and the store keeps the latest.
struct Stay {
    std::string tid;
    std::string epc; // the latest seen during the stay
    std::string zone;
    std::string reader; // the reader that holds it, the latest if the zone has several
    std::int64_t arrived_ms = 0; // wall clock: ms since the Unix epoch, UTC
    std::optional<std::int64_t> left_ms;
    std::uint64_t count = 0; // sightings during the stay
    int rssi_max = 0;
    StayEnd end = StayEnd::open;

    bool operator==(const Stay &other) const = default;
};

// Where the inventory is in one bridge run's events: the last event number
// taken (events are numbered from 1 in each run), and how many it never
// received (gaps), so that a restart neither takes an event twice nor
// forgets what it missed.
struct Cursor {
    std::string reader;
    std::string run;
    std::uint64_t last_event = 0;
    std::uint64_t missed = 0;

    bool operator==(const Cursor &other) const = default;
};

} // namespace inventory
