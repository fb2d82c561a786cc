// Which tags are present, with an injected clock: arrivals, departures,
// the figures kept, the present set due, and a missed reader's tags.
#include "line.h"
#include "messages.h"
#include "presence.h"
#include "stamps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {


// Presence with an injected clock: each step is a time and a sighting of a
// tag (or none, a tick of the clock), and the events it must give. Leave
// after 3 s. The wall clock runs a day ahead of the monotonic one and is
// stepped back once, which must change nothing.
TEST(BridgeCore, PresenceArrivesAndDepartsOnTheMonotonicClock) {
    constexpr std::int64_t LEAVE_MS = 3000;
    constexpr std::int64_t DAY_MS = 86'400'000;
    struct Step {
        std::int64_t mono_ms;
        const char *tid; // nullptr: only the clock moves
        std::vector<std::string> events; // "+A" arrived, "-A" departed
        std::int64_t wall_shift_ms = 0;
    };
    const std::vector<Step> steps = {
        {0, "A", {"+A"}},
        {100, "B", {"+B"}},
        {500, "A", {}},
        {3099, nullptr, {}},             // B last seen at 100: not yet
        {3100, nullptr, {"-B"}},         // exactly leave-after: gone
        {3499, nullptr, {}},
        {3500, nullptr, {"-A"}},         // A's 3 s, counted from its last sighting
        {3550, "A", {"+A"}},             // back: a new arrival
        {3600, "C", {"+C"}, -DAY_MS},    // the wall clock steps back a day
        {6549, nullptr, {}},
        {6600, nullptr, {"-A", "-C"}},   // both due: oldest sighting first
        {9999, nullptr, {}},
    };
    bridge::Presence presence(LEAVE_MS);
    std::uint64_t seq = 0;
    for (const Step &step : steps) {
        const common::Instant now{DAY_MS + step.mono_ms + step.wall_shift_ms, step.mono_ms};
        std::vector<std::string> got;
        if (step.tid != nullptr) {
            if (auto event = presence.sighted(now, ++seq, {step.tid, "E", 1})) {
                EXPECT_EQ(event->seq, seq);
                got.push_back("+" + event->tag.tid);
            }
        }
        for (const bridge::Event &event : presence.expire(now)) {
            EXPECT_EQ(event.kind, bridge::EventKind::departed);
            EXPECT_EQ(event.time_ms, now.wall_ms);
            got.push_back("-" + event.tag.tid);
        }
        EXPECT_EQ(got, step.events) << "at " << step.mono_ms;
    }
    EXPECT_TRUE(presence.tags().empty());
    EXPECT_FALSE(presence.next_departure());
}

TEST(BridgeCore, PresenceKeepsEachTagsFigures) {
    bridge::Presence presence(10000);
    const std::vector<std::pair<std::int64_t, bridge::Sighting>> sightings = {
        {1000, {"T1", "E1", -20}}, {2000, {"T1", "E2", 5}}, {3000, {"T1", "E3", -7}}};
    std::uint64_t seq = 40;
    for (const auto &[ms, sighting] : sightings) {
        presence.sighted({ms + 5, ms}, ++seq, sighting);
    }
    const bridge::TagFigures &tag = presence.tags().at("T1");
    EXPECT_EQ(tag.epc, "E3");
    EXPECT_EQ(tag.first_seen_ms, 1005);
    EXPECT_EQ(tag.last_seen_ms, 3005);
    EXPECT_EQ(tag.count, 3U);
    EXPECT_EQ(tag.rssi, -7);
    EXPECT_EQ(tag.rssi_max, 5);
    EXPECT_EQ(presence.next_departure(), 13000);
    const auto gone = presence.expire({13005, 13000});
    ASSERT_EQ(gone.size(), 1U);
    EXPECT_EQ(gone[0].seq, 43U); // the tag's last sighting
}

// Many tags sighted again and again in a scrambled order, several in the same
// millisecond, against a plain model of the rule: each tag departs
// leave-after ms after its own last sighting, the oldest sighting first (the
// earlier sighting first within a millisecond), and the next departure is the
// oldest one's.
TEST(BridgeCore, PresenceDeparturesFollowEachTagsLastSighting) {
    constexpr std::int64_t LEAVE_MS = 500;
    constexpr int TAGS = 300;
    constexpr std::uint64_t PRESENCE_SEED = 7;
    bridge::Presence presence(LEAVE_MS);
    struct Seen {
        std::int64_t mono_ms;
        std::uint64_t seq;
    };
    std::map<std::string, Seen> model;
    std::seed_seq seeds{PRESENCE_SEED}; // one fixed scramble, the same every run
    std::mt19937 random(seeds);
    std::int64_t mono = 1000;
    std::uint64_t seq = 0;
    for (int step = 0; step < 20000; ++step) {
        mono += static_cast<std::int64_t>(random() % 4); // 0 to 3 ms: ties too
        const common::Instant now{mono + 5, mono};
        if (random() % 8 != 0) {
            const std::string tid = "T" + std::to_string(random() % TAGS);
            const bool arrived = presence.sighted(now, ++seq, {tid, "E", 0}).has_value();
            EXPECT_EQ(arrived, model.count(tid) == 0) << tid << " at " << mono;
            model[tid] = {mono, seq};
        } else {
            mono += static_cast<std::int64_t>(random() % 300); // a quiet spell
        }
        const common::Instant later{mono + 5, mono};
        std::vector<std::pair<Seen, std::string>> due;
        for (const auto &[tid, seen] : model) {
            if (mono - seen.mono_ms >= LEAVE_MS) {
                due.push_back({seen, tid});
            }
        }
        std::sort(due.begin(), due.end(), [](const auto &a, const auto &b) {
            return std::pair(a.first.mono_ms, a.first.seq) < std::pair(b.first.mono_ms, b.first.seq);
        });
        std::vector<std::string> expected;
        for (const auto &[seen, tid] : due) {
            expected.push_back(tid);
            model.erase(tid);
        }
        std::vector<std::string> got;
        for (const bridge::Event &event : presence.expire(later)) {
            got.push_back(event.tag.tid);
        }
        ASSERT_EQ(got, expected) << "at " << mono;
        std::optional<std::int64_t> next;
        for (const auto &[tid, seen] : model) {
            next = std::min(next.value_or(seen.mono_ms + LEAVE_MS), seen.mono_ms + LEAVE_MS);
        }
        ASSERT_EQ(presence.next_departure(), next) << "at " << mono;
        ASSERT_EQ(presence.tags().size(), model.size());
    }
}

// The present set is due when it changed, at most once a second: its summary
// (how many tags) goes at once at start, then at most once per interval after
// a change, and again after the refresh interval even without one; so does
// its one page.
TEST(BridgeCore, PresentSetIsDueWhenChangedAtMostOncePerInterval) {
    bridge::Presence presence(60000, {.tags_per_page = 10, .min_interval_ms = 1000, .refresh_ms = 10000});
    using Kind = bridge::PresentItem::Kind;
    struct Step {
        std::int64_t mono_ms;
        const char *tid; // a sighting of it, or none
        std::vector<Kind> due; // what goes, in this order
    };
    const std::vector<Step> steps = {
        {0, nullptr, {Kind::summary}},           // the empty set, once at start
        {10, nullptr, {}},                       // nothing changed
        {20, "T", {Kind::page}},                 // a new page at once; the summary within the second
        {999, nullptr, {}},
        {1000, nullptr, {Kind::summary}},
        {1500, "T", {Kind::page}},               // read again: one page, its figures once a second
        {1600, "U", {}},                         // arrived: its page went at 1500
        {1999, nullptr, {}},
        {2000, nullptr, {Kind::summary}},
        {2499, nullptr, {}},
        {2500, nullptr, {Kind::page}},
        {11999, nullptr, {}},
        {12000, nullptr, {Kind::summary}},       // refreshed, changed or not
        {12500, nullptr, {Kind::page}},
        {22000, nullptr, {Kind::summary}},
    };
    std::uint64_t seq = 0;
    for (const Step &step : steps) {
        const common::Instant now{step.mono_ms, step.mono_ms};
        if (step.tid != nullptr) {
            presence.sighted(now, ++seq, {step.tid, "E", 0});
        }
        std::vector<Kind> got;
        while (auto item = presence.pages().next(now)) {
            got.push_back(item->kind);
            presence.pages().published(*item, now);
        }
        EXPECT_EQ(got, step.due) << "at " << step.mono_ms;
    }
}

// A reader missed: no tag departs however long it is away, and each page
// says since when; once it is back, a tag departs leave-after after the
// later of its last sighting and the return.
TEST(BridgeCore, TagsOfAMissedReaderStayUntilLeaveAfterPastItsReturn) {
    constexpr std::int64_t LEAVE = 1000;
    bridge::Presence presence(LEAVE);
    presence.sighted({1000, 1000}, 1, {"AA", "EE", 1});
    presence.sighted({1500, 1500}, 2, {"BB", "EE", 1});
    presence.hold({1600, 1600});
    presence.hold({1700, 1700}); // missed again: still since 1600
    EXPECT_FALSE(presence.next_departure());
    EXPECT_TRUE(presence.expire({60'000, 60'000}).empty());
    const auto page = nlohmann::json::parse(
        bridge::present_page_json({}, {60'000, 60'000}, 0, presence.pages().page(0), presence.held_since()));
    ASSERT_EQ(page["tags"].size(), 2U);
    for (const auto &tag : page["tags"]) {
        EXPECT_EQ(tag["lost_since"], "1970-01-01T00:00:01.600Z");
    }
    presence.resume({61'000, 61'000});
    EXPECT_FALSE(presence.held_since());
    EXPECT_EQ(presence.next_departure(), 62'000);
    EXPECT_TRUE(presence.expire({61'999, 61'999}).empty());
    EXPECT_EQ(presence.expire({62'000, 62'000}).size(), 2U);
    // Sighted after the return: its own last sighting counts.
    presence.sighted({62'100, 62'100}, 3, {"CC", "EE", 1});
    EXPECT_EQ(presence.next_departure(), 63'100);
    EXPECT_FALSE(nlohmann::json::parse(bridge::present_page_json({}, {62'200, 62'200}, 0, presence.pages().page(0),
                                                                  presence.held_since()))["tags"][0]
                     .contains("lost_since"));
}

} // namespace
