// A site's traffic as the bridges publish it (docs/mqtt.md's JSON), made
// whole before any clock starts, for the inventory's benchmarks: 100
// readers in 20 zones of 5, each holding 100 tags of its own. First every
// reader's retained status (connected), then every tag's arrival, then
// sightings round the readers and their tags, one message every 1/rate s;
// each message's stamps are the time it is due, so that a consumer's lag
// is its own (the publisher's lateness is measured apart).
//
// With probes, a handover every probe period: a fresh tag arrives at the
// probe's first reader (zone-0) and is read strongly there; half a period
// later it arrives at the second reader (zone-1) and is read strongly there
// and weakly at the first, which the location rule calls a clear handover:
// one `moved` on the site's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace replay {

inline constexpr int READERS = 100;
inline constexpr int READERS_PER_ZONE = 5;
inline constexpr int TAGS_PER_READER = 100;
inline constexpr const char *PREFIX = "tag-monitor";

struct Plan {
    int rate = 20'000;            // messages a second
    double seconds = 60;          // of sightings, after the arrivals
    std::int64_t start_ms = 0;    // the wall clock when the first is due
    std::int64_t probe_period_ms = 0; // none when 0
};

struct Message {
    std::int64_t due_ns = 0; // after the start
    std::string topic;
    std::string payload;
    bool retain = false;
    bool sighting = false;
    int probe = -1; // the probe whose handover this arrival starts
};

// The zone map file's text for these readers.
std::string zone_map();
std::string reader_name(int reader);
std::string probe_tid(int probe);

// In the order and at the times to publish them.
std::vector<Message> make(const Plan &plan);

} // namespace replay
