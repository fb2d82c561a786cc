// The clocks' room: ISO times, and stamps that keep the monotonic clock's
// relations whatever the wall clock does.
#include "messages.h"
#include "presence.h"
#include "stamps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {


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
        EXPECT_EQ(common::iso_time(c.ms), c.text) << c.ms;
    }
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
        common::Stamps stamps;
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
            const common::Instant now = stamps.at(r.wall_ms, r.mono_ms);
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
        EXPECT_LE(std::abs(last_time - c.readings.back().wall_ms - ahead),
                  common::Stamps::MAX_DRIFT_MS)
            << c.name;
    }
}

} // namespace
