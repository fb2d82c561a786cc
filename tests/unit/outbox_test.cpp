// The outbox's bound: the oldest sightings go first.
#include "outbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Beyond its limit the outbox drops the oldest sighting or frame line,
// never an event or a status, unless nothing else is left.
TEST(BridgeCore, OutboxDropsTheOldestSightingsFirst) {
    using bridge::Topic;
    struct Case {
        std::size_t limit;
        std::vector<std::pair<Topic, const char *>> pushed;
        std::vector<const char *> kept;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {3, {{Topic::sightings, "s1"}, {Topic::sightings, "s2"}, {Topic::sightings, "s3"}}, {"s1", "s2", "s3"}, 0},
        {2, {{Topic::sightings, "s1"}, {Topic::sightings, "s2"}, {Topic::sightings, "s3"}}, {"s2", "s3"}, 1},
        {2, {{Topic::events, "e1"}, {Topic::sightings, "s1"}, {Topic::sightings, "s2"}}, {"e1", "s2"}, 1},
        {3, {{Topic::status, "st"}, {Topic::frames, "f1"}, {Topic::events, "e1"}, {Topic::sightings, "s1"}},
         {"st", "e1", "s1"}, 1},
        {2, {{Topic::events, "e1"}, {Topic::events, "e2"}, {Topic::events, "e3"}}, {"e2", "e3"}, 1},
        {1, {{Topic::sightings, "s1"}, {Topic::sightings, "s2"}, {Topic::sightings, "s3"}}, {"s3"}, 2},
    };
    for (const Case &c : cases) {
        bridge::Outbox outbox(c.limit);
        for (const auto &[topic, payload] : c.pushed) {
            outbox.push({topic, payload});
        }
        std::vector<std::string> kept;
        for (; !outbox.empty(); outbox.pop()) {
            kept.push_back(outbox.front().payload);
        }
        EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
        EXPECT_EQ(outbox.dropped(), c.dropped);
    }
}

} // namespace
