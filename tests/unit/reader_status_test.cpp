// The reader's state as the monitor's lines and ends tell it.
#include "messages.h"
#include "line.h"
#include "reader_status.h"
#include "stamps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace {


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
        const common::Instant now{++ms, ms};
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
        const common::Instant now{++ms, ms};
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

} // namespace
