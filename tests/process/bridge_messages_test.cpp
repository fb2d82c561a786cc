// tag-monitor-mqtt end to end: the built bridge runs the built monitor
// against reader-sim and publishes to a real mosquitto; a subscriber checks
// what arrives. Each test runs in a network namespace of its own
// (private_loopback.sh), so the broker's port and the reader's are its own.
// Here: the messages and the status as documented, through the bridge's
// and the reader's lives (stops, kills, a stepped clock, late subscribers).
#include "bridge_short_waits.h"
#include "mqtt_support.h"
#include "proc_stats.h"
#include "steps.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using test::Broker;
using harness::Child;
using test::Received;
using test::Subscriber;
using Clock = std::chrono::steady_clock;
using harness::gone;
using test::all_lines;
using test::BridgeTest;
using test::has_state;
using test::has_status;
using test::ms_between;
using test::reconnected;
using test::start_bridge;
using test::start_chain;
using test::start_sim;
using test::states;
using test::Until;
using test::wall_ms;

namespace {

const std::regex TIME(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
const std::regex ID("[0-9A-F]{24}");

TEST_F(BridgeTest, SightingsEventsPresentAndStatusAsDocumented) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", "30", "--rate", "50"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--leave-after", "2"});
    test::Steps step;

    step("30 sightings, as documented");
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return test::count_on(m, "events") >= 6; }, 20000))
        << "sightings " << subscriber().on("sightings").size() << ", events " << subscriber().on("events").size();
    const auto sightings = subscriber().on("sightings");
    ASSERT_EQ(sightings.size(), 30U);
    const std::string run = sightings[0].json["run"];
    EXPECT_FALSE(run.empty());
    std::uint64_t last_seq = 0;
    for (const Received &m : sightings) {
        EXPECT_EQ(m.topic, std::string("tag-monitor/") + READER_HOST + "/sightings");
        EXPECT_EQ(m.json["run"], run);
        const std::uint64_t seq = m.json["seq"];
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        EXPECT_TRUE(std::regex_match(m.json["time"].get<std::string>(), TIME)) << m.json;
        EXPECT_TRUE(std::regex_match(m.json["tid"].get<std::string>(), ID)) << m.json;
        EXPECT_TRUE(std::regex_match(m.json["epc"].get<std::string>(), ID)) << m.json;
        EXPECT_TRUE(m.json["rssi"].is_number_integer());
        EXPECT_FALSE(m.retained);
    }
    // Seed 1's first report; 8 SEND and 7 RECV lines come before it.
    EXPECT_EQ(sightings[0].json["seq"], 16);
    EXPECT_EQ(sightings[0].json["tid"], "F893A2EEFB32555E71C18690");
    EXPECT_EQ(sightings[0].json["epc"], "910A2DEC89025CC1BEEB8DA1");
    EXPECT_EQ(sightings[0].json["rssi"], -32);

    step("the other lines, on frames");
    const auto frames = subscriber().on("frames");
    ASSERT_GE(frames.size(), 15U);
    EXPECT_EQ(frames[0].json["line"], "SEND [5] => 00 01 61 07 46 ");
    EXPECT_EQ(frames[0].json["seq"], 1);

    step("each tag arrives, then departs after --leave-after");
    // Three tags: each arrives once and departs once, 2 s after its last
    // sighting, within the second the bridge allows itself (and 0.5 s for a
    // loaded machine), and the last present set is empty: no tags on no
    // pages, its one page cleared.
    const auto events = subscriber().on("events");
    // Numbered among the run's events from 1, in the order published.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].json["event_seq"], i + 1) << events[i].json;
    }
    std::map<std::string, int> arrived;
    for (const Received &e : events) {
        const std::string tid = e.json["tid"];
        if (e.json["event"] == "arrived") {
            ++arrived[tid];
            EXPECT_EQ(e.json["count"], 1);
            continue;
        }
        ASSERT_EQ(e.json["event"], "departed");
        EXPECT_EQ(arrived[tid], 1) << "departed before it arrived: " << e.json;
        const std::int64_t after = wall_ms(e.json["time"]) - wall_ms(e.json["last_seen"]);
        EXPECT_GE(after, 2000) << e.json;
        EXPECT_LE(after, 3000) << e.json;
        // Against the subscriber's own clock: from the tag's last sighting's
        // receipt to the departure's.
        const auto last = std::find_if(sightings.rbegin(), sightings.rend(),
                                       [&](const Received &s) { return s.json["tid"] == tid; });
        ASSERT_NE(last, sightings.rend());
        EXPECT_EQ(e.json["last_seen"], last->json["time"]);
        EXPECT_GE(ms_between(last->at, e.at), 2000 - 50);
        EXPECT_LE(ms_between(last->at, e.at), 3000 + 500);
        std::uint64_t count = 0;
        int rssi_max = -1000;
        for (const Received &s : sightings) {
            if (s.json["tid"] == tid) {
                ++count;
                rssi_max = std::max(rssi_max, s.json["rssi"].get<int>());
            }
        }
        EXPECT_EQ(e.json["count"], count);
        EXPECT_EQ(e.json["rssi_max"], rssi_max);
        EXPECT_EQ(e.json["rssi"], last->json["rssi"]);
    }
    EXPECT_EQ(arrived.size(), 3U);
    step("the present set ends empty");
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            const auto last_on = [&](const std::string &suffix) {
                return std::find_if(m.rbegin(), m.rend(),
                                    [&](const Received &r) { return test::ends_with(r.topic, suffix); });
            };
            const auto present = last_on("/present");
            const auto page = last_on("/present/0");
            return present != m.rend() && present->json["count"] == 0 && present->json["pages"] == 0 &&
                   page != m.rend() && page->json.is_discarded(); // empty: cleared
        },
        3000));

    step("the status, while running and after SIGTERM");
    const auto status = subscriber().on("status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().json["state"], "connected");
    EXPECT_EQ(status.back().json["reader"], READER_HOST);
    EXPECT_EQ(status.back().json["run"], run);

    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "offline"); }, 5000));
    const auto final_status = subscriber().on("status").back().json;
    EXPECT_EQ(final_status["state"], "offline");
    EXPECT_EQ(final_status["sightings"], 30);
    EXPECT_EQ(final_status["lines"], 45);
}

// SIGKILL leaves no time to say goodbye: the monitor ends with the bridge all
// the same (the reader is silent, so it would never notice a closed pipe),
// and the broker publishes the last will.
TEST_F(BridgeTest, SigkilledBridgeTakesItsMonitorAlongAndLeavesOffline) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    auto chain = start_chain(subscriber(), {"--fault", "silent"});
    ASSERT_TRUE(chain);
    Child &bridge = chain->bridge;
    const pid_t monitor = chain->monitor;
    ASSERT_FALSE(gone(monitor));

    bridge.signal(SIGKILL);
    ASSERT_TRUE(bridge.wait(5000));
    const auto killed = Clock::now();
    while (!gone(monitor) && ms_between(killed, Clock::now()) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(ms_between(killed, Clock::now()), 1000) << "the monitor outlived the bridge";
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "offline"); }, 5000));
    EXPECT_EQ(subscriber().on("status").back().json["state"], "offline");
}

// A monitor that ends (killed here) is started again by the bridge: the
// reader is lost from that moment, the attempt is counted, and the new
// monitor connects. The bridge runs on.
TEST_F(BridgeTest, MonitorKilledIsStartedAgainAndStatusSaysLost) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
        auto chain = start_chain(subscriber(), {"--rate", "5"});
        ASSERT_TRUE(chain);
        Child &bridge = chain->bridge;
        kill(chain->monitor, sig);
        ASSERT_TRUE(reconnected(subscriber(), 10000))
            << sig;
        EXPECT_FALSE(bridge.wait(0)) << "the bridge ended";
        const auto status = subscriber().on("status");
        EXPECT_EQ(states(status), (std::vector<std::string>{"connecting", "connected", "lost", "connected"})) << sig;
        const auto attempt = std::find_if(status.begin(), status.end(),
                                          [](const Received &r) { return r.json.value("attempts", 0) == 1; });
        ASSERT_NE(attempt, status.end());
        EXPECT_EQ(attempt->json["state"], "lost");
        EXPECT_EQ(status.back().json["attempts"], 0); // connected again
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
        const std::string err = all_lines(bridge);
        EXPECT_NE(err.find("reader " + std::string(READER_HOST) + " lost; connecting again"), std::string::npos)
            << err;
        EXPECT_NE(err.find("tag-monitor was ended by signal " + std::to_string(sig)), std::string::npos) << err;
        EXPECT_NE(err.find("reader " + std::string(READER_HOST) + " connected again after 1 attempt"),
                  std::string::npos)
            << err;
    }
}

// No reader at start, then one: connect-failed with one since however many
// times the monitor is started again, the attempts counted, one line on
// stderr; then connected.
TEST_F(BridgeTest, ReaderAbsentAtStartIsConnectFailedUntilItComes) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    Child bridge = start_bridge({});
    // Starts again at about 1 s and 3 s; the one at about 7 s finds the reader.
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("attempts", 0) >= 2; });
        },
        10000));
    auto sim = start_sim({"--rate", "5"});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "connected"); }, 15000));
    const auto status = subscriber().on("status");
    EXPECT_EQ(states(status), (std::vector<std::string>{"connecting", "connect-failed", "connected"}));
    std::set<std::string> since;
    std::uint64_t attempts = 0;
    for (const Received &r : status) {
        if (r.json["state"] == "connect-failed") {
            since.insert(r.json["since"].get<std::string>());
            EXPECT_GE(r.json["attempts"].get<std::uint64_t>(), attempts) << r.json;
            attempts = r.json["attempts"];
        }
    }
    EXPECT_EQ(since.size(), 1U) << "since moved";
    EXPECT_GE(attempts, 2U);
    EXPECT_FALSE(bridge.wait(0)) << "the bridge ended";
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    const std::string err = all_lines(bridge);
    const std::string said = "reader " + std::string(READER_HOST) + " unreachable; trying again";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
}

// A stop by SIGTERM ends with a DISCONNECT at every QoS: what stays retained
// is the bridge's own final status, with its time and counters, never the
// will.
TEST_F(BridgeTest, CleanStopLeavesTheBridgesOwnFinalStatusAtEveryQos) {
    for (const char *qos : {"0", "1"}) {
        Broker broker({});
        ASSERT_TRUE(broker.start()) << broker.log();
        auto sim = start_sim({"--rate", "20"});
        ASSERT_TRUE(sim);
        Child bridge = start_bridge({"--qos", qos});
        {
            Subscriber first({});
            ASSERT_TRUE(first.wait([](const auto &m) { return test::count_on(m, "sightings") >= 5; }, 10000)) << qos;
        }
        const auto stopped = Clock::now();
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << qos;
        EXPECT_LE(ms_between(stopped, Clock::now()), 2000) << "waited for acknowledgements that never come, qos " << qos;
        Subscriber late({});
        ASSERT_TRUE(late.wait([](const auto &m) { return test::count_on(m, "status") >= 1; }, 5000)) << qos;
        const auto status = late.on("status")[0].json;
        EXPECT_EQ(status["state"], "offline") << qos;
        EXPECT_TRUE(status.contains("time")) << "the will, not the final status: " << status;
        EXPECT_GE(status.value("sightings", 0), 5) << status;
    }
}

// SIGKILL after several changes of state: the broker publishes the will,
// which carries nothing that could be older than what came before it.
TEST_F(BridgeTest, SigkilledAfterChangesLeavesAWillWithoutOldTimes) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    auto chain = start_chain(subscriber(), {"--rate", "20", "--fault", "close-after=5"}, Until::connected_again);
    ASSERT_TRUE(chain);
    Child &bridge = chain->bridge;
    const std::string run = subscriber().on("status").back().json["run"];
    bridge.signal(SIGKILL);
    ASSERT_TRUE(bridge.wait(5000));
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "offline"); }, 5000));
    const auto will = subscriber().on("status").back().json;
    EXPECT_EQ(will, (nlohmann::json{{"state", "offline"}, {"reader", READER_HOST}, {"run", run}}));
}

// The wall clock stepped back an hour under a running bridge (an LD_PRELOAD
// shim on clock_gettime): departures still come on time, every event keeps
// first_seen <= last_seen <= time and time - last_seen >= --leave-after, and
// the status says the step.
TEST_F(BridgeTest, SteppedWallClockKeepsTheRelations) {
    constexpr std::int64_t HOUR_MS = 3'600'000;
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    char folder[] = "/tmp/bridge-clock-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string shift = std::string(folder) + "/shift";
    std::ofstream(shift) << "0\n";
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", "60", "--rate", "20"});
    ASSERT_TRUE(sim);
    Child bridge = Child::exec({"/usr/bin/env", std::string("LD_PRELOAD=") + CLOCK_SHIFT_LIBRARY,
                                "TAG_MONITOR_CLOCK_SHIFT_FILE=" + shift, test::bin_dir() + "/tag-monitor-mqtt",
                                "--broker", "127.0.0.1:1883", "--leave-after", "2"},
                               true);
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return test::count_on(m, "sightings") >= 20; }, 10000));
    {
        std::ofstream step(shift + ".new");
        step << -HOUR_MS << "\n";
    }
    ASSERT_EQ(rename((shift + ".new").c_str(), shift.c_str()), 0);
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return std::count_if(m.begin(), m.end(), [](const Received &r) {
                       return test::ends_with(r.topic, "/events") && r.json["event"] == "departed";
                   }) >= 3;
        },
        15000))
        << subscriber().on("events").size();
    for (const Received &e : subscriber().on("events")) {
        const std::int64_t first = wall_ms(e.json["first_seen"]);
        const std::int64_t last = wall_ms(e.json["last_seen"]);
        const std::int64_t time = wall_ms(e.json["time"]);
        EXPECT_LE(first, last) << e.json;
        EXPECT_LE(last, time) << e.json;
        if (e.json["event"] == "departed") {
            EXPECT_GE(time - last, 2000) << e.json;
            EXPECT_LE(time - last, 3000) << e.json;
        }
    }
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("clock_step_ms", 0) <= -HOUR_MS + 1000; });
        },
        5000));
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    std::filesystem::remove_all(folder);
}

// A reader that closes the connection: lost, then connected again, counted.
TEST_F(BridgeTest, ReaderAwayAndBackIsLostThenConnected) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    // The chain is kept to the end: the bridge runs on meanwhile.
    const auto chain = start_chain(subscriber(), {"--rate", "20", "--fault", "close-after=5"}, Until::connected_again);
    ASSERT_TRUE(chain);
    const auto seen = states(subscriber().on("status"));
    const std::vector<std::string> expected = {"connecting", "connected", "lost", "connected"};
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
    const auto frames = subscriber().on("frames");
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const Received &r) { return r.json["line"] == "CONNECTION LOST"; }));
}

// A subscriber that comes late gets the retained status and present set at
// once, and the status comes again at least every 10 s while nothing
// changes.
TEST_F(BridgeTest, LateSubscriberGetsRetainedStateAndAHeartbeat) {
    Broker broker({});
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--seed", "1", "--tags", "1", "--count", "3", "--rate", "20"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--leave-after", "3600"});
    {
        Subscriber first({});
        ASSERT_TRUE(first.wait([](const auto &m) { return test::count_on(m, "sightings") >= 3; }, 10000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the last figures, at most 1 s later
    Subscriber late({});
    ASSERT_TRUE(late.wait(
        [](const auto &m) {
            return test::count_on(m, "status") >= 1 && test::count_on(m, "present") >= 1 &&
                   test::count_on(m, "0") >= 1;
        },
        2000));
    const auto present = late.on("present");
    EXPECT_TRUE(present[0].retained);
    EXPECT_EQ(present[0].json["count"], 1);
    EXPECT_EQ(present[0].json["pages"], 1);
    const auto page = late.on("present/0");
    EXPECT_TRUE(page[0].retained);
    EXPECT_EQ(page[0].json["run"], present[0].json["run"]);
    ASSERT_EQ(page[0].json["tags"].size(), 1U);
    EXPECT_EQ(page[0].json["tags"][0]["tid"], "F893A2EEFB32555E71C18690");
    EXPECT_EQ(page[0].json["tags"][0]["count"], 3);
    const auto status = late.on("status");
    EXPECT_TRUE(status[0].retained);
    EXPECT_EQ(status[0].json["state"], "connected");
    ASSERT_TRUE(late.wait([](const auto &m) { return test::count_on(m, "status") >= 2; }, 11500))
        << "no status within 10 s";
    const auto again = late.on("status");
    EXPECT_FALSE(again[1].retained);
    EXPECT_EQ(again[1].json["state"], "connected");
    EXPECT_EQ(again[1].json["since"], status[0].json["since"]);
    EXPECT_GT(wall_ms(again[1].json["time"]), wall_ms(status[0].json["time"]));
}

// A bridge that vanished leaves no present set for ever: its retained
// summary and pages expire once its tags would have departed (--leave-after
// plus the 10 s refresh), while its "offline" status stays.
TEST_F(BridgeTest, ACrashedBridgesPresentSetExpires) {
    Broker broker({});
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--rate", "20"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--leave-after", "1"});
    {
        Subscriber first({});
        ASSERT_TRUE(first.wait(
            [](const auto &m) { return test::count_on(m, "present") >= 1 && test::count_on(m, "0") >= 1; }, 10000));
    }
    bridge.signal(SIGKILL);
    ASSERT_TRUE(bridge.wait(5000));
    const auto killed = Clock::now();
    {
        Subscriber soon({});
        ASSERT_TRUE(soon.wait([](const auto &m) { return test::count_on(m, "0") >= 1; }, 2000))
            << "the set did not outlive the bridge at all";
    }
    // Expired at most 11 s after the last refresh, which was before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(11'000 + 500) - (Clock::now() - killed));
    Subscriber late({});
    ASSERT_TRUE(late.wait([](const auto &m) { return test::count_on(m, "status") >= 1; }, 2000));
    ASSERT_TRUE(late.subscribed(2000));
    EXPECT_EQ(late.on("status").back().json["state"], "offline");
    EXPECT_FALSE(late.wait(
        [](const auto &m) { return test::count_on(m, "present") + test::count_on(m, "0") > 0; }, 1000))
        << "a present message outlived its expiry";
}

} // namespace
