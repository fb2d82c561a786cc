// The bridge's pure core on tables: line parsing, times, presence with an
// injected clock, the reader's state, the outbox's bound and the JSON.
#include "core.h"
#include "line_assembler.h"
#include "options.h"
#include "outbox.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

namespace {

using bridge::Instant;

TEST(BridgeCore, IsoTimeIsUtcWithMilliseconds) {
    struct Case {
        std::int64_t ms;
        const char *text;
    };
    // Worked out with date -u -d @SECONDS.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797407175123, "2026-12-16T07:46:15.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {4102444799999, "2099-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridge::iso_time(c.ms), c.text) << c.ms;
    }
}

} // namespace

namespace {

using bridge::LineKind;

TEST(BridgeCore, LinesAreSightingsOnlyInTheirExactForm) {
    const std::string tid = "F893A2EEFB32555E71C18690";
    const std::string epc = "910A2DEC89025CC1BEEB8DA1";
    const std::string good = "PRESENT => TID:" + tid + " EPC:" + epc + " RSSI:";
    struct Case {
        std::string line;
        LineKind kind;
        int rssi = 0;
    };
    const Case cases[] = {
        {good + "-32", LineKind::sighting, -32},
        {good + "0", LineKind::sighting, 0},
        {good + "277", LineKind::sighting, 277},
        {good + "-50", LineKind::sighting, -50},
        {good + "+5", LineKind::other},
        {good + "-", LineKind::other},
        {good, LineKind::other},
        {good + "12 ", LineKind::other},
        {good + "99999999999", LineKind::other}, // beyond int
        {"PRESENT => TID:" + tid.substr(1) + " EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:f893a2eefb32555e71c18690 EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:" + tid + "  EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:" + tid + " EPC:" + epc + "0 RSSI:1", LineKind::other},
        {"SEND [5] => 00 01 61 07 46 ", LineKind::send},
        {"SEND [-1] => 00 01 61 07 46 ", LineKind::send},
        {"RECV [6] => 00 02 61 00 C6 2D ", LineKind::recv},
        {"CONNECT FAILED", LineKind::connect_failed},
        {"CONNECTION LOST", LineKind::connection_lost},
        {"CONNECTION LOST ", LineKind::other},
        {"", LineKind::other},
    };
    for (const Case &c : cases) {
        const bridge::Line line = bridge::parse_line(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        if (c.kind == LineKind::sighting) {
            EXPECT_EQ(line.sighting.tid, tid);
            EXPECT_EQ(line.sighting.epc, epc);
            EXPECT_EQ(line.sighting.rssi, c.rssi) << c.line;
        }
    }
}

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
        const Instant now{DAY_MS + step.mono_ms + step.wall_shift_ms, step.mono_ms};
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
        const Instant now{mono + 5, mono};
        if (random() % 8 != 0) {
            const std::string tid = "T" + std::to_string(random() % TAGS);
            const bool arrived = presence.sighted(now, ++seq, {tid, "E", 0}).has_value();
            EXPECT_EQ(arrived, model.count(tid) == 0) << tid << " at " << mono;
            model[tid] = {mono, seq};
        } else {
            mono += static_cast<std::int64_t>(random() % 300); // a quiet spell
        }
        const Instant later{mono + 5, mono};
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
        const Instant now{step.mono_ms, step.mono_ms};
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

// The reader's state from the monitor's lines.
TEST(BridgeCore, StatusFollowsTheMonitorsLines) {
    struct Step {
        const char *line; // nullptr: the monitor ended
        const char *state;
        bool changed;
    };
    const Step steps[] = {
        {"SEND [5] => 00 01 61 07 46 ", "connected", true},
        {"SEND [8] => 00 04 65 10 01 05 C2 AC ", "connected", false},
        {"RECV [6] => 00 02 61 00 C6 2D ", "connected", false},
        {"CONNECTION LOST", "lost", true},
        {"CONNECTION LOST", "lost", false},
        {"SEND [5] => 00 01 61 07 46 ", "connected", true},
        {"PRESENT => TID:F893A2EEFB32555E71C18690 EPC:910A2DEC89025CC1BEEB8DA1 RSSI:1", "connected", false},
        {"CONNECT FAILED", "connect-failed", true},
        {nullptr, "ended", true},
        {"SEND [5] => 00 01 61 07 46 ", "ended", false},
    };
    bridge::Status status({0, 0});
    EXPECT_STREQ(bridge::state_name(status.state()), "connecting");
    std::int64_t ms = 0;
    for (const Step &step : steps) {
        const Instant now{++ms, ms};
        const bool changed = step.line != nullptr ? status.line(now, bridge::parse_line(step.line))
                                                  : status.ended(now, {std::nullopt, 9});
        EXPECT_EQ(changed, step.changed) << (step.line ? step.line : "ended");
        EXPECT_STREQ(bridge::state_name(status.state()), step.state);
        if (changed) {
            EXPECT_EQ(status.since_ms(), ms);
        }
    }
    EXPECT_EQ(status.lines, 9U);
    EXPECT_EQ(status.sightings, 1U);
    EXPECT_EQ(status.reconnects, 1U);
    const auto json = nlohmann::json::parse(bridge::status_json({"r1", "dock-3"}, {20, 20}, status, {7, 3, 2, -5000}, bridge::BrokerState::refused));
    EXPECT_EQ(json["state"], "ended");
    EXPECT_EQ(json["signal"], 9);
    EXPECT_FALSE(json.contains("exit_status"));
    EXPECT_EQ(json["queued"], 7);
    EXPECT_EQ(json["dropped"], 3);
    EXPECT_EQ(json["reader"], "dock-3");
    EXPECT_EQ(json["refused"], 2);
    EXPECT_EQ(json["clock_step_ms"], -5000);
    EXPECT_EQ(json["broker"], "refused");
    EXPECT_EQ(json["since"], "1970-01-01T00:00:00.009Z"); // ended at the 9th step
}

// The monitor ended: the reader is missed from the first end on, and since
// stays there however many times the monitor is started again; a connection
// clears the attempts.
TEST(BridgeCore, StatusKeepsTheFirstMissedMomentAcrossRestarts) {
    struct Step {
        const char *what; // a monitor line, "end" or "start"
        const char *state;
        std::int64_t since;
        std::uint64_t attempts;
    };
    const Step steps[] = {
        {"CONNECT FAILED", "connect-failed", 1, 0},
        {"end", "connect-failed", 1, 0},
        {"start", "connect-failed", 1, 1},
        {"CONNECT FAILED", "connect-failed", 1, 1},
        {"end", "connect-failed", 1, 1},
        {"start", "connect-failed", 1, 2},
        {"SEND [5] => 00 01 61 07 46 ", "connected", 7, 0},
        {"end", "lost", 8, 0}, // killed while connected
        {"start", "lost", 8, 1},
        {"CONNECTION LOST", "lost", 8, 1},
        {"end", "lost", 8, 1},
        {"start", "lost", 8, 2},
        // The monitor started again fails to connect: the reader is still lost.
        {"CONNECT FAILED", "lost", 8, 2},
        {"end", "lost", 8, 2},
        {"start", "lost", 8, 3},
    };
    bridge::Status status({0, 0});
    std::int64_t ms = 0;
    for (const Step &step : steps) {
        const Instant now{++ms, ms};
        const std::string what = step.what;
        if (what == "end") {
            status.missed(now);
        } else if (what == "start") {
            status.attempted();
        } else {
            status.line(now, bridge::parse_line(what));
        }
        EXPECT_STREQ(bridge::state_name(status.state()), step.state) << ms;
        EXPECT_EQ(status.since_mono_ms(), step.since) << ms;
        EXPECT_EQ(status.attempts, step.attempts) << ms;
    }
    bridge::Status never({0, 0});
    never.missed({3, 3}); // ended before a line: never reached
    EXPECT_EQ(never.state(), bridge::State::connect_failed);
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

// Stamps from both clocks read once per event, the wall clock as the
// system gives it (its reading a millisecond off the monotonic one, stepped
// back an hour, stepped forward a day): every event keeps first_seen <=
// last_seen <= time, and a departure time - last_seen >= leave-after.
TEST(BridgeCore, StampsKeepTheRelationsWhateverTheWallClockDoes) {
    constexpr std::int64_t LEAVE_MS = 2000;
    constexpr std::int64_t HOUR_MS = 3'600'000;
    constexpr std::int64_t DAY_MS = 24 * HOUR_MS;
    constexpr std::int64_t T0 = 1'797'407'175'000;
    struct Reading {
        std::int64_t wall_ms; // as read, separately from the monotonic clock
        std::int64_t mono_ms;
        const char *tid; // nullptr: only the clock moves
    };
    struct Case {
        const char *name;
        std::vector<Reading> readings;
        std::int64_t step_ms; // the step the status must say
        std::size_t departures;
    };
    const Case cases[] = {
        // The wall clock read a millisecond behind the monotonic one when the
        // departure is decided: the departure must not be 1 ms early.
        {"a millisecond of jitter", {{T0, 500, "A"}, {T0 + 1001, 1000, "B"}, {T0 + 1999, 2500, nullptr}, {T0 + 3001, 3000, nullptr}}, 0, 2},
        {"stepped back an hour",
         {{T0, 0, "A"}, {T0 + 1000, 1000, "A"}, {T0 + 1500 - HOUR_MS, 1500, "B"}, {T0 + 3000 - HOUR_MS, 3000, nullptr},
          {T0 + 3500 - HOUR_MS, 3500, nullptr}},
         -HOUR_MS, 2},
        {"stepped forward a day (network time arrives)",
         {{T0, 0, "A"}, {T0 + 100 + DAY_MS, 100, "A"}, {T0 + 1000 + DAY_MS, 1000, "B"},
          {T0 + 2099 + DAY_MS, 2100, nullptr}, {T0 + 3000 + DAY_MS, 3000, nullptr}},
         DAY_MS, 2},
    };
    for (const Case &c : cases) {
        bridge::Stamps stamps;
        bridge::Presence presence(LEAVE_MS);
        std::uint64_t seq = 0;
        std::size_t departures = 0;
        std::int64_t last_time = 0;
        std::map<std::string, std::int64_t> sighted_at; // the stamp its sightings message carried
        const auto check = [&](const bridge::Event &event) {
            if (c.step_ms == 0) {
                // No step: an event states a tag's times as its sightings did.
                EXPECT_EQ(event.tag.last_seen_ms, sighted_at[event.tag.tid]) << c.name;
            }
            EXPECT_LE(event.tag.first_seen_ms, event.tag.last_seen_ms) << c.name;
            EXPECT_LE(event.tag.last_seen_ms, event.time_ms) << c.name;
            if (event.kind == bridge::EventKind::departed) {
                EXPECT_GE(event.time_ms - event.tag.last_seen_ms, LEAVE_MS) << c.name;
                ++departures;
            }
        };
        for (const Reading &r : c.readings) {
            const Instant now = stamps.at(r.wall_ms, r.mono_ms);
            if (r.tid != nullptr) {
                sighted_at[r.tid] = now.wall_ms;
                if (auto event = presence.sighted(now, ++seq, {r.tid, "E", 1})) {
                    check(*event);
                }
            }
            for (const bridge::Event &event : presence.expire(now)) {
                check(event);
            }
            // The present set's tags, restated with now's anchor.
            for (std::size_t n = 0; n < presence.pages().pages(); ++n) {
                const auto present =
                    nlohmann::json::parse(bridge::present_page_json({}, now, n, presence.pages().page(n)));
                for (const auto &tag : present["tags"]) {
                    EXPECT_LE(tag["first_seen"].get<std::string>(), tag["last_seen"].get<std::string>()) << c.name;
                    EXPECT_LE(tag["last_seen"].get<std::string>(), present["time"].get<std::string>()) << c.name;
                }
            }
            // A run's stamps never go back, whatever the wall clock does.
            EXPECT_GE(now.wall_ms, last_time) << c.name;
            last_time = now.wall_ms;
        }
        EXPECT_EQ(departures, c.departures) << c.name;
        EXPECT_EQ(stamps.last_step_ms(), c.step_ms) << c.name;
        // After a step forward the stamps follow the wall clock again; after
        // a step back they stay ahead of it by the step.
        const std::int64_t ahead = c.step_ms < 0 ? -c.step_ms : 0;
        EXPECT_LE(std::abs(last_time - c.readings.back().wall_ms - ahead), bridge::Stamps::MAX_DRIFT_MS) << c.name;
    }
}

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

// The messages' JSON, written out by hand: field names, order and types.
TEST(BridgeCore, MessagesAreTheDocumentedJson) {
    const bridge::RunInfo run{"0123456789abcdef", "dock-3"};
    EXPECT_EQ(bridge::sighting_json(run, 16, 1797407175123, {"AA", "BB", -32}),
              R"({"run":"0123456789abcdef","seq":16,"time":"2026-12-16T07:46:15.123Z","tid":"AA","epc":"BB","rssi":-32})");
    bridge::TagFigures tag{"AA", "BB", 1797407175000, 1797407175123, 0, 2, 5, 7, 16};
    EXPECT_EQ(bridge::event_json(run, {bridge::EventKind::departed, 16, 1797407185123, tag}),
              R"({"event":"departed","run":"0123456789abcdef","seq":16,"time":"2026-12-16T07:46:25.123Z",)"
              R"("tid":"AA","epc":"BB","first_seen":"2026-12-16T07:46:15.000Z","last_seen":"2026-12-16T07:46:15.123Z",)"
              R"("count":2,"rssi":5,"rssi_max":7})");
    bridge::Presence presence(10000);
    presence.sighted({1797407175000, 1000}, 15, {"AA", "CC", 1});
    presence.sighted({1797407175123, 1123}, 16, {"AA", "BB", -3});
    EXPECT_EQ(bridge::present_summary_json(run, {1797407176000, 2000}, presence.pages()),
              R"({"run":"0123456789abcdef","time":"2026-12-16T07:46:16.000Z","count":1,"pages":1,"complete":true})");
    EXPECT_EQ(bridge::present_page_json(run, {1797407176000, 2000}, 0, presence.pages().page(0)),
              R"({"run":"0123456789abcdef","time":"2026-12-16T07:46:16.000Z","page":0,"tags":[)"
              R"({"tid":"AA","epc":"BB","first_seen":"2026-12-16T07:46:15.000Z","last_seen":"2026-12-16T07:46:15.123Z",)"
              R"("count":2,"rssi":-3,"rssi_max":1}]})");
    // The will: nothing in it that could be old when the broker sends it.
    EXPECT_EQ(bridge::will_json(run), R"({"state":"offline","reader":"dock-3","run":"0123456789abcdef"})");
}

// The sighting's JSON is built by hand for speed: byte for byte the JSON
// library's compact form with the keys in their documented order, whatever
// the texts hold.
TEST(BridgeCore, SightingJsonIsTheLibrarysCompactForm) {
    struct Case {
        std::string run;
        std::uint64_t seq;
        std::int64_t time_ms;
        bridge::Sighting sighting;
    };
    const Case cases[] = {
        {"0123456789abcdef", 1, 0, {"F893A2EEFB32555E71C18690", "910A2DEC89025CC1BEEB8DA1", -32}},
        {"ffffffffffffffff", std::numeric_limits<std::uint64_t>::max(), 1797407175123,
         {"000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFF", 277}},
        {"r", 7, -1, {"", "", std::numeric_limits<int>::min()}},
        {"r", 7, 86'400'000LL * 366 * 9000, {"A", "B", std::numeric_limits<int>::max()}},
        {R"(q"uo\te)", 2, 5, {std::string("tab\tnul\0", 8), "\x7f del", 0}},
        {"r", 3, 5, {"caf\xc3\xa9", "\x01\x1f", -1}},
    };
    for (const Case &c : cases) {
        const nlohmann::ordered_json expected{
            {"run", c.run}, {"seq", c.seq}, {"time", bridge::iso_time(c.time_ms)},
            {"tid", c.sighting.tid}, {"epc", c.sighting.epc}, {"rssi", c.sighting.rssi}};
        EXPECT_EQ(bridge::sighting_json({c.run, "n"}, c.seq, c.time_ms, c.sighting), expected.dump())
            << c.run << " " << c.sighting.tid;
    }
}

// A frame line is any text: quotes, backslashes, control characters and bytes
// that are not UTF-8 still make JSON that parses back to the line.
TEST(BridgeCore, FrameLinesAreEscaped) {
    const bridge::RunInfo run{"r", "n"};
    struct Case {
        std::string line;
        std::string parsed; // what a JSON reader gets back
    };
    const Case cases[] = {
        {"RECV [6] => 00 02 61 00 C6 2D ", "RECV [6] => 00 02 61 00 C6 2D "},
        {R"(say "hi" \ bye)", R"(say "hi" \ bye)"},
        {std::string("tab\there\x01\x1f", 10), std::string("tab\there\x01\x1f", 10)},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const Case &c : cases) {
        const std::string text = bridge::frame_json(run, 1, 0, c.line);
        const auto json = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << text;
        EXPECT_EQ(json["line"], c.parsed) << text;
        EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    }
}

// Options as a table: the arguments and either the error's start or a check
// of what they set.
TEST(BridgeCore, OptionsParseOrNameTheProblem) {
    struct Case {
        std::vector<std::string> args;
        std::string error; // the start of it; empty: parses
    };
    const Case cases[] = {
        {{}, ""},
        {{"--broker", "broker.example.net:1884"}, ""},
        {{"--broker=[::1]:1884"}, ""},
        {{"--broker", "[::1]"}, ""},
        {{"--broker", "::1"}, "bad value '::1' for --broker"},
        {{"--broker", "host:"}, "bad value 'host:' for --broker"},
        {{"--broker", "host:0"}, "bad value '0' for --broker's port"},
        {{"--broker", "host:65536"}, "bad value '65536' for --broker's port"},
        {{"--broker", "[::1]x"}, "bad value '[::1]x' for --broker"},
        {{"--broker", "[]:1"}, "bad value '[]:1' for --broker"},
        {{"--broker", ""}, "bad value '' for --broker"},
        {{"--reader-name", "dock-3_a.b"}, ""},
        {{"--reader-name", "dock/3"}, "bad value 'dock/3' for --reader-name"},
        {{"--reader-name", "dock+"}, "bad value 'dock+' for --reader-name"},
        {{"--reader-name", "#"}, "bad value '#' for --reader-name"},
        {{"--reader-name", ""}, "bad value '' for --reader-name"},
        {{"--reader-name", std::string(65, 'a')}, "bad value"},
        {{"--topic-prefix", "site-1/tags"}, ""},
        {{"--topic-prefix", "site/#"}, "bad value 'site/#' for --topic-prefix"},
        {{"--topic-prefix", "/site"}, "bad value '/site' for --topic-prefix"},
        {{"--topic-prefix", "a//b"}, "bad value 'a//b' for --topic-prefix"},
        {{"--topic-prefix", "$SYS/tm"}, "bad value '$SYS/tm' for --topic-prefix"},
        {{"--topic-prefix", "site/$x"}, ""},
        {{"--mqtt-version", "5"}, ""},
        {{"--mqtt-version", "3.1.1"}, ""},
        {{"--mqtt-version", "3"}, "bad value '3' for --mqtt-version"},
        {{"--leave-after", "0"}, "bad value '0' for --leave-after: expected a whole number from 1 to 86400"},
        {{"--leave-after", "86401"}, "bad value '86401' for --leave-after"},
        {{"--leave-after", "1.5"}, "bad value '1.5' for --leave-after"},
        {{"--leave-after", "-1"}, "bad value '-1' for --leave-after"},
        {{"--qos", "3"}, "bad value '3' for --qos"},
        {{"--qos", "0"}, ""},
        {{"--queue", "0"}, "bad value '0' for --queue"},
        {{"--queue", "10000001"}, "bad value '10000001' for --queue"},
        {{"--queue", " 5"}, "bad value ' 5' for --queue"},
        {{"--password", "x"}, "--password is not taken"},
        {{"-P", "x"}, "-P is not taken"},
        {{"--cert", "c.pem"}, "--cert and --key go together"},
        {{"--cert", "c.pem", "--key", "k.pem"}, "--cert and --key need --cafile"},
        {{"--cafile", "ca.pem", "--cert", "c.pem", "--key", "k.pem"}, ""},
        {{"--qos"}, "option '--qos' needs a value"},
        {{"--nope"}, "unknown option '--nope'"},
        {{"operand"}, "unexpected argument 'operand'"},
        {{"--", "x"}, "unexpected argument 'x'"},
        {{"--client-id", "a\nb"}, "bad value"},
        // The units say which file each group of options came from.
        {{"--options-from", "READER_OPTIONS of r.conf", "--leave-afer", "30"},
         "unknown option '--leave-afer' (in READER_OPTIONS of r.conf)"},
        {{"--options-from=MQTT_OPTIONS of m.conf", "--qos", "1", "--options-from", "R of r.conf", "--qos", "7"},
         "bad value '7' for --qos: expected a whole number from 0 to 2 (in R of r.conf)"},
        {{"--options-from", "R of r.conf", "--qos"}, "option '--qos' needs a value (in R of r.conf)"},
        {{"--options-from", "R of r.conf", "x"}, "unexpected argument 'x' (in R of r.conf)"},
        {{"--options-from"}, "option '--options-from' needs a value"},
        {{"--options-fromage", "x"}, "unknown option '--options-fromage'"},
    };
    for (const Case &c : cases) {
        const auto result = bridge::parse_options(c.args);
        std::string joined;
        for (const auto &a : c.args) {
            joined += a + " ";
        }
        if (c.error.empty()) {
            EXPECT_EQ(result.error, "") << joined;
        } else {
            EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << joined << "→ " << result.error;
        }
    }
}

// An empty --options-from ends the one before: the options after it are the
// unit's own, and their errors name no file.
TEST(BridgeCore, OptionsFromEndsWithAnEmptyOne) {
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--qos", "1", "--options-from=", "--nope"}).error,
              "unknown option '--nope'");
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--options-from", "", "--monitor"}).error,
              "option '--monitor' needs a value");
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--cert", "c.pem"}).error,
              "--cert and --key go together");
}

TEST(BridgeCore, OptionDefaultsAndDerivedValues) {
    const auto none = bridge::parse_options({}).options;
    EXPECT_EQ(none.broker.host, "127.0.0.1");
    EXPECT_EQ(none.broker.broker_port(), 1883);
    EXPECT_EQ(none.reader_name, READER_HOST);
    EXPECT_EQ(none.leave_after_s, 10);
    EXPECT_EQ(none.qos, 1);
    EXPECT_EQ(none.queue, 100000U);
    EXPECT_EQ(none.effective_client_id(), std::string("tag-monitor/") + READER_HOST);

    const auto tls = bridge::parse_options({"--cafile", "ca.pem", "--broker", "[fe80::1]"}).options;
    EXPECT_EQ(tls.broker.host, "fe80::1");
    EXPECT_EQ(tls.broker.broker_port(), 8883);
    const auto given =
        bridge::parse_options({"--broker", "b:1999", "--topic-prefix", "s1", "--reader-name", "d3", "--cafile", "c"})
            .options;
    EXPECT_EQ(given.broker.broker_port(), 1999);
    EXPECT_EQ(given.effective_client_id(), "s1/d3");
    EXPECT_EQ(bridge::parse_options({"--client-id", "mine"}).options.effective_client_id(), "mine");
}

} // namespace

namespace {

// The monitor's output cut into lines, however the reads fall: each case is
// fed whole and one byte at a time, and must give the same lines.
TEST(BridgeCore, LineAssemblerCutsLinesAndCapsThem) {
    constexpr std::size_t CAP = 8;
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> lines; // after finish()
    };
    const Case cases[] = {
        {"plain", "ab\ncd\n", {"ab", "cd"}},
        {"empty lines kept", "\n\nx\n", {"", "", "x"}},
        {"last line without newline", "ab\ncd", {"ab", "cd"}},
        {"exactly the cap", "12345678\nx\n", {"12345678", "x"}},
        {"one over the cap", "123456789\n", {"12345678", "9"}},
        {"two caps and a bit", "1234567812345678z", {"12345678", "12345678", "z"}},
        {"exactly two caps, no newline", "1234567812345678", {"12345678", "12345678"}},
        {"nothing", "", {}},
    };
    for (const Case &c : cases) {
        for (const bool bytewise : {false, true}) {
            bridge::LineAssembler assembler(CAP);
            std::vector<std::string> got;
            const bridge::LineAssembler::Sink sink = [&](std::string_view line) {
                EXPECT_LE(line.size(), CAP) << c.name;
                got.emplace_back(line);
            };
            if (bytewise) {
                for (char ch : c.input) {
                    assembler.feed(std::string_view(&ch, 1), sink);
                }
            } else {
                assembler.feed(c.input, sink);
            }
            assembler.finish(sink);
            EXPECT_EQ(got, c.lines) << c.name << (bytewise ? " (byte by byte)" : " (whole)");
        }
    }
}

} // namespace
