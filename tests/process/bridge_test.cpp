// tag-monitor-mqtt end to end: the built bridge runs the built monitor
// against reader-sim and publishes to a real mosquitto; a subscriber checks
// what arrives. Each test runs in a network namespace of its own
// (private_loopback.sh), so the broker's port and the reader's are its own.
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
using test::keeper;
using test::ms_between;
using test::reconnected;
using test::spool_dir;
using test::start_bridge;
using test::start_chain;
using test::start_sim;
using test::states;
using test::Until;
using test::wall_ms;

namespace {

const std::string PORT = std::to_string(READER_PORT);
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

// Bad input, each refused with one line naming the cause.
TEST_F(BridgeTest, BadInputIsRefusedWithOneLine) {
    char folder[] = "/tmp/bridge-input-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    std::ofstream(base + "/big") << std::string(70000, 'x') << "\n";
    std::ofstream(base + "/not-pem") << "this is not a certificate\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string line; // a part of the one line
    };
    const Case cases[] = {
        {"password file a folder", {"--username", "u", "--password-file", base}, 2,
         "cannot use --password-file " + base + ": not a regular file"},
        {"password file too large", {"--username", "u", "--password-file", base + "/big"}, 2, "65536 bytes or more"},
        {"password file missing", {"--username", "u", "--password-file", base + "/none"}, 2,
         "No such file or directory"},
        {"cafile missing", {"--cafile", base + "/none"}, 2, "cannot use --cafile " + base + "/none: No such file"},
        {"cafile not PEM", {"--cafile", base + "/not-pem"}, 2, "cannot use --cafile " + base + "/not-pem: not a PEM file"},
        {"prefix of the broker's own", {"--topic-prefix", "$SYS/tm"}, 2, "bad value '$SYS/tm' for --topic-prefix"},
        {"monitor that cannot start", {"--monitor", base + "/none"}, 4, "cannot start the monitor"},
    };
    for (const Case &c : cases) {
        Child bridge = start_bridge(c.args);
        EXPECT_EQ(harness::exit_code(bridge.wait(5000)), c.status) << c.name;
        const auto lines = bridge.err().rest(1000);
        ASSERT_GE(lines.size(), 1U) << c.name;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
    }
    std::filesystem::remove_all(base);
}

// An account whose ACL does not cover the prefix: the broker answers each
// publish with 0x87, and the bridge says so once per topic, naming the
// account, instead of "connected" and silence.
TEST_F(BridgeTest, PublishRefusedByTheAclIsSaid) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\n";
    Broker broker(settings);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--topic-prefix", "elsewhere"});
    const std::string topic = "elsewhere/" + std::string(READER_HOST) + "/status";
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const auto line = bridge.err().next(500);
        if (line) {
            lines.push_back(*line);
            if (line->find("refused a publish on " + topic) != std::string::npos) {
                break;
            }
        }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("refused a publish on " + topic + " by the anonymous account: "),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find("(0x87)"), std::string::npos) << lines.back();
    // Said once however many are refused: the status is refused every 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    const std::string rest = all_lines(bridge);
    EXPECT_EQ(rest.find("refused a publish on " + topic), std::string::npos) << rest;
}

// Publishes on one topic refused, the others accepted: the status counts
// each refused one, and the bridge goes on.
TEST_F(BridgeTest, RefusedPublishesAreCountedInTheStatus) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\ntopic deny tag-monitor/+/sightings\n";
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(settings));
    constexpr int REPORTS = 5;
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", std::to_string(REPORTS), "--rate", "0"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({});
    // The refusals come after the status that says the reader is connected:
    // the next one is the heartbeat, 10 s later.
    const auto counted = [](const auto &json) { return json.value("refused", 0) >= REPORTS; };
    ASSERT_TRUE(subscriber().wait([&](const auto &m) { return has_status(m, counted); }, 20000))
        << all_lines(bridge);
    std::uint64_t most = 0;
    for (const Received &m : subscriber().on("status")) {
        most = std::max(most, m.json.value("refused", std::uint64_t{0}));
    }
    EXPECT_EQ(most, static_cast<std::uint64_t>(REPORTS));
    EXPECT_EQ(subscriber().on("sightings").size(), 0U);
    EXPECT_GE(subscriber().on("frames").size(), 15U) << "the other topics' publishes go on";
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << all_lines(bridge);
}

// Every publish refused for the bridge's wait (2 s in this build of it, 60 s
// in the program): it says so, stops its monitor and ends with status 7.
TEST_F(BridgeTest, EveryPublishRefusedEndsWithStatusSeven) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\n";
    Broker broker(settings);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const auto started = Clock::now();
    Child bridge = start_bridge({"--topic-prefix", "elsewhere"}, "tag-monitor-mqtt-short-waits");
    pid_t monitor = -1;
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); monitor <= 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        monitor = harness::first_child(bridge.pid());
    }
    ASSERT_GT(monitor, 0) << "the bridge runs no monitor";
    const auto status = bridge.wait(static_cast<int>(test::SHORT_REFUSED_EXIT_MS) + 10000);
    ASSERT_TRUE(status) << "still running";
    EXPECT_GE(ms_between(started, Clock::now()), test::SHORT_REFUSED_EXIT_MS);
    EXPECT_EQ(harness::exit_code(status), 7);
    const std::string said = all_lines(bridge);
    EXPECT_NE(said.find("has refused every publish for " + std::to_string(test::SHORT_REFUSED_EXIT_MS / 1000) +
                        " s: giving up"),
              std::string::npos)
        << said;
    EXPECT_TRUE(gone(monitor)) << "the monitor outlived the bridge";
}

// Another client taking the bridge's client id again and again: mosquitto
// just closes the bridge's connection; the bridge names the likely cause
// once instead of "lost the broker" each time.
TEST_F(BridgeTest, ClientIdTakenOverIsSaidOnce) {
    Broker broker({});
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({});
    const std::string id = "tag-monitor/" + std::string(READER_HOST);
    const auto first = bridge.err().next(5000);
    ASSERT_TRUE(first);
    ASSERT_NE(first->find("connected to the broker"), std::string::npos) << *first;
    std::string said;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < deadline && said.find("another client") == std::string::npos) {
        // The other client takes the id for a moment each time the bridge has it.
        Subscriber::Settings thief;
        thief.client_id = id;
        thief.topic = "nothing/here";
        {
            Subscriber other(thief);
            other.subscribed(2000);
        }
        while (const auto line = bridge.err().next(3000)) {
            said += *line + "\n";
            if (line->find("connected") != std::string::npos || line->find("another client") != std::string::npos) {
                break;
            }
        }
    }
    EXPECT_NE(said.find("another client may be using the client id " + id), std::string::npos) << said;
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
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

// A peer that takes the TCP connection and never answers CONNECT is named
// as such after the documented 10 s.
TEST_F(BridgeTest, SilentBrokerIsNamedAfterTenSeconds) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1883);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0); // the kernel completes the handshake; nobody reads
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const auto started = Clock::now();
    Child bridge = start_bridge({});
    const auto line = bridge.err().next(15000);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("the broker at 127.0.0.1:1883 (it accepted the connection but did not answer CONNECT "
                         "within 10 s)"),
              std::string::npos)
        << *line;
    EXPECT_GE(ms_between(started, Clock::now()), 10000 - 100);
    close(listener);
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

// A broker that is not there yet: the bridge keeps trying, the sightings
// wait, and they arrive with the times they were read.
TEST_F(BridgeTest, BrokerDownAtStartLosesNothing) {
    Broker::Settings persistent;
    persistent.persistence = true;
    Broker broker(persistent);
    // A persistent session, made while the broker is up, keeps what is
    // published for the subscriber until it comes back.
    ASSERT_TRUE(broker.start()) << broker.log();
    {
        Subscriber early(keeper());
        ASSERT_TRUE(early.subscribed(10000));
    }
    broker.stop();

    auto sim = start_sim({"--seed", "3", "--tags", "2", "--count", "40", "--rate", "20"});
    ASSERT_TRUE(sim);
    const auto started = Clock::now();
    Child bridge = start_bridge({});
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber subscriber(keeper());
    ASSERT_TRUE(subscriber.wait([](const auto &m) { return test::count_on(m, "sightings") >= 40; }, 20000))
        << subscriber.on("sightings").size();
    const auto sightings = subscriber.on("sightings");
    std::set<std::uint64_t> seqs;
    for (const Received &m : sightings) {
        seqs.insert(m.json["seq"].get<std::uint64_t>());
    }
    EXPECT_EQ(seqs.size(), 40U);
    // Read 0.05 s apart from the start, not all at the reconnection.
    const std::int64_t spread = wall_ms(sightings.back().json["time"]) - wall_ms(sightings.front().json["time"]);
    EXPECT_GE(spread, 39 * 50 - 200);
    (void)started;
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    const std::string err = all_lines(bridge);
    EXPECT_NE(err.find("cannot reach the broker at 127.0.0.1:1883"), std::string::npos) << err;
    EXPECT_NE(err.find("connected to the broker at 127.0.0.1:1883"), std::string::npos) << err;
}

// Credentials: the right ones connect; wrong or missing ones are said in one
// line and tried again: the bridge runs on (a password may be put in place
// at the broker later).
TEST_F(BridgeTest, CredentialsRefusedAreSaidOnceAndTheBridgeRunsOn) {
    Broker::Settings with_password;
    with_password.user = "dock";
    with_password.password = "s3cret";
    Broker broker(with_password);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const std::string dir = test::bin_dir() + "/..";
    struct Case {
        const char *user;
        const char *password; // nullptr: no --password-file
        bool refused;
        const char *version = "5";
    };
    const Case cases[] = {
        {"dock", "s3cret\n", false},
        {"dock", "wrong\n", true},
        {"dock", nullptr, true},
        {"intruder", "s3cret", true},
        {"dock", "wrong\n", true, "3.1.1"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--username", c.user, "--mqtt-version", c.version};
        char path[] = "/tmp/bridge-password-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        if (c.password != nullptr) {
            std::ofstream(path) << c.password;
            args.insert(args.end(), {"--password-file", path});
        }
        Child bridge = start_bridge(args);
        // Refused at once, then again after about 1 s and 3 s.
        EXPECT_FALSE(bridge.wait(c.refused ? 3500 : 2000)) << c.user << ": the bridge ended";
        unlink(path);
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << c.user;
        const auto lines = bridge.err().rest(1000);
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find("refused the credentials") != std::string::npos;
        });
        EXPECT_EQ(said, c.refused ? 1 : 0) << c.user << " " << c.version;
    }
}

TEST_F(BridgeTest, UnresolvableBrokerNameIsStatusSix) {
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-mqtt", "--broker", "no-such-broker.invalid",
                                     "--spool-dir", spool_dir};
    Child bridge = Child::exec(argv, true);
    EXPECT_EQ(harness::exit_code(bridge.wait(20000)), 6);
    const auto lines = bridge.err().rest(1000);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("cannot resolve the broker's name no-such-broker.invalid"), std::string::npos)
        << lines[0];
}

// A broker away for longer than the queue holds: the oldest sightings go,
// counted; the newest and the events stay. Memory only (no spool), where
// the bound is --queue.
TEST_F(BridgeTest, QueueKeepsTheNewestAndCountsTheDropped) {
    Broker broker({});
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", "500", "--rate", "0"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--queue", "100", "--spool-max", "0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber subscriber({});
    ASSERT_TRUE(subscriber.wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("sightings", 0) == 500; });
        },
        10000));
    // Retained status arrives at once; what was queued was sent before it
    // may have been subscribed to: read the counters, not the stream.
    const auto status = subscriber.on("status").back().json;
    // 15 start-up lines, 500 sightings, 3 arrivals and 2 states
    // (connecting, connected); 100 kept.
    EXPECT_EQ(status["lines"], 515);
    EXPECT_EQ(status["dropped"], 15 + 500 + 3 + 2 - 100);
}

// The sightings of a run as a subscriber keeps them: duplicates (same run
// and seq) dropped, the first copy kept, in the order they came.
std::vector<Received> deduplicated(const std::vector<Received> &sightings) {
    std::set<std::pair<std::string, std::uint64_t>> seen;
    std::vector<Received> kept;
    for (const Received &m : sightings) {
        if (seen.insert({m.json["run"].get<std::string>(), m.json["seq"].get<std::uint64_t>()}).second) {
            kept.push_back(m);
        }
    }
    return kept;
}

// The broker restarted while 10,000 sightings stream through: after dropping
// duplicates, every sighting arrives once, in order, stamped with the time it
// was read (no gap in the read times where the receipts have one). With
// persistence the broker keeps a persistent session's messages; without, a
// subscriber that is back before the bridge gets everything the bridge held.
TEST_F(BridgeTest, BrokerRestartDuringTenThousandSightingsLosesNone) {
    constexpr std::size_t COUNT = 10000;
    for (const bool persistence : {true, false}) {
        SCOPED_TRACE(persistence ? "persistence on" : "persistence off");
        if (!persistence && std::getenv("TAG_MONITOR_EMULATED") != nullptr) {
            // Without persistence the broker loses, when it stops, what it had
            // accepted and not yet passed on; an emulated subscriber lags far
            // enough behind 2,000 sightings a second for that to be hundreds.
            GTEST_SKIP() << "under emulation the subscriber cannot keep pace, and a broker without "
                            "persistence loses what it had not yet passed on";
        }
        Broker::Settings settings;
        settings.persistence = persistence;
        Broker broker(settings);
        ASSERT_TRUE(broker.start()) << broker.log();
        Subscriber::Settings first = keeper();
        first.clean_session = !persistence;
        auto subscriber = std::make_unique<Subscriber>(first);
        ASSERT_TRUE(subscriber->subscribed(10000));
        auto sim = start_sim({"--seed", "5", "--tags", "5", "--count", std::to_string(COUNT), "--rate", "2000"});
        ASSERT_TRUE(sim);
        Child bridge = start_bridge({});
        test::Steps step;
        step("2,000 sightings through");
        ASSERT_TRUE(subscriber->wait([](const auto &m) { return test::count_on(m, "sightings") >= 2000; }, 20000));

        // Without persistence the broker forgets, when it stops, what it had
        // acknowledged and not yet passed on: the broker's loss, which the
        // bridge cannot see. So the reader pauses first, and the subscriber
        // catches up with the bridge: a heartbeat sent a second into the pause
        // says how many sightings the bridge took, and the subscriber has
        // that many. The reader goes on once the broker is down.
        std::uint64_t before_pause = 0;
        if (!persistence) {
            step("the reader pauses; the subscriber catches up with the bridge");
            sim->signal(SIGSTOP);
            const std::int64_t paused_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
            const bool level = subscriber->wait(
                [&](const auto &m) {
                    std::vector<Received> sightings;
                    std::optional<std::uint64_t> taken;
                    for (const Received &r : m) {
                        if (test::ends_with(r.topic, "/sightings")) {
                            sightings.push_back(r);
                        } else if (test::ends_with(r.topic, "/status") &&
                                   wall_ms(r.json["time"]) >= paused_ms + 1000) {
                            taken = r.json.value("sightings", std::uint64_t{0});
                        }
                    }
                    before_pause = deduplicated(sightings).size();
                    return taken && *taken == before_pause;
                },
                30000);
            ASSERT_TRUE(level) << before_pause << " sightings at the subscriber, no heartbeat saying as many";
        }
        step("the broker stops; the bridge says it cannot reach it");
        broker.stop();
        if (!persistence) {
            sim->signal(SIGCONT);
        }
        // The broker stays away through two of the bridge's attempts: the
        // first, 1 s after the loss, which it reports ("cannot reach"), and
        // the next, 2 s later. Its attempt after that comes 4 s later, so the
        // broker and a new subscriber are back well before it, however slow
        // the machine (under emulation too).
        std::string err;
        bool refused = false;
        for (const auto deadline = Clock::now() + std::chrono::seconds(20); !refused && Clock::now() < deadline;) {
            if (const auto line = bridge.err().next(500)) {
                err += *line + "\n";
                refused = line->find("cannot reach the broker") != std::string::npos;
            }
        }
        ASSERT_TRUE(refused) << err;
        step("the broker comes back");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_TRUE(broker.start()) << broker.log();
        std::vector<Received> before;
        if (!persistence) {
            // A new subscriber, back before the bridge's next attempt.
            before = subscriber->on("sightings");
            subscriber = std::make_unique<Subscriber>(first);
            ASSERT_TRUE(subscriber->subscribed(1000));
        }
        const auto all = [&] {
            auto received = before;
            const auto after = subscriber->on("sightings");
            received.insert(received.end(), after.begin(), after.end());
            return received;
        };
        step("every sighting arrives, once after duplicates, in order, with its read time");
        bool complete = false;
        for (const auto deadline = Clock::now() + std::chrono::seconds(60); !complete && Clock::now() < deadline;) {
            complete = subscriber->wait([](const auto &m) { return !m.empty(); }, 100) &&
                       deduplicated(all()).size() >= COUNT;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto received = all();
        const auto kept = deduplicated(received);
        EXPECT_TRUE(complete) << kept.size() << " of " << COUNT << " sightings; " << err;
        ASSERT_FALSE(kept.empty());
        std::int64_t largest_read_gap = 0;
        std::int64_t largest_receipt_gap = 0;
        for (std::size_t i = 1; i < kept.size(); ++i) {
            ASSERT_GT(kept[i].json["seq"], kept[i - 1].json["seq"]) << "out of order at " << i;
            const std::int64_t read_gap = wall_ms(kept[i].json["time"]) - wall_ms(kept[i - 1].json["time"]);
            EXPECT_GE(read_gap, 0);
            if (i != before_pause) { // the reader's own pause is no gap of the bridge's
                largest_read_gap = std::max(largest_read_gap, read_gap);
            }
            largest_receipt_gap = std::max(largest_receipt_gap, ms_between(kept[i - 1].at, kept[i].at));
        }
        EXPECT_EQ(kept.back().json["seq"].get<std::uint64_t>() - kept.front().json["seq"].get<std::uint64_t>(),
                  COUNT - 1);
        EXPECT_GE(largest_receipt_gap, 1000) << "no outage seen";
        EXPECT_LT(largest_read_gap, 500) << "the sightings of the outage carry the time they were sent";
        step("SIGTERM ends the bridge with status 0");
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
        err += all_lines(bridge);
        EXPECT_NE(err.find("lost the broker at 127.0.0.1:1883"), std::string::npos) << err;
    }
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

namespace {

// What a fault cost the first run of the bridge, counted at the subscriber
// against reader-sim's report numbers (the last 8 hex digits of each --stamp
// EPC).
struct Tally {
    std::uint64_t sent = 0;       // reports reader-sim sent on the first connection
    std::uint64_t delivered = 0;  // distinct report numbers the subscriber got
    std::uint64_t duplicates = 0; // copies beyond the first
    std::uint64_t holes = 0;      // missing, below the newest delivered
    std::uint64_t tail = 0;       // missing, after the newest delivered
    std::uint64_t lost() const { return holes + tail; }
};

std::uint64_t report_number(const std::string &epc) {
    return std::stoull(epc.substr(epc.size() - 8), nullptr, 16);
}

Tally tally(const std::vector<Received> &sightings, const std::string &run, std::uint64_t sent) {
    Tally t;
    t.sent = sent;
    std::vector<bool> seen(sent, false);
    std::optional<std::uint64_t> newest;
    for (const Received &m : sightings) {
        if (m.json.value("run", "") != run) {
            continue;
        }
        const std::uint64_t n = report_number(m.json.value("epc", "00000000"));
        if (n >= sent) {
            ADD_FAILURE() << "report " << n << " beyond the " << sent << " sent";
            continue;
        }
        if (seen[n]) {
            ++t.duplicates;
            continue;
        }
        seen[n] = true;
        ++t.delivered;
        newest = std::max(newest.value_or(0), n);
    }
    for (std::uint64_t n = 0; n < sent; ++n) {
        if (!seen[n]) {
            ++(newest && n < *newest ? t.holes : t.tail);
        }
    }
    return t;
}

// reader-sim says how many reports went on a connection when it ends:
// "connection 1 closed by the client after 8123 reports".
std::optional<std::uint64_t> reports_on_first_connection(Child &sim, int timeout_ms) {
    const std::regex ended(R"(connection 1 (closed|lost|reset)\D* after (\d+) reports)");
    for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
        if (const auto line = sim.err().next(200)) {
            std::smatch match;
            if (std::regex_search(*line, match, ended)) {
                return std::stoull(match[2]);
            }
        }
    }
    return std::nullopt;
}

// Looks every 200 ms, at most timeout_ms: the subscriber is not held up
// while a large count is made.
bool every_200ms_until(const std::function<bool()> &done, int timeout_ms) {
    for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

// The report numbers below count that no sighting carried, as ranges.
std::string missing_ranges(const std::vector<Received> &sightings, std::uint64_t count) {
    std::vector<bool> seen(count, false);
    for (const Received &m : sightings) {
        const std::uint64_t n = report_number(m.json.value("epc", "00000000"));
        if (n < count) {
            seen[n] = true;
        }
    }
    std::string ranges;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (!seen[n]) {
            const std::uint64_t first = n;
            while (n + 1 < count && !seen[n + 1]) {
                ++n;
            }
            ranges += std::to_string(first) + "-" + std::to_string(n) + " ";
        }
    }
    return ranges;
}

std::string first_run(const std::vector<Received> &sightings) {
    return sightings.empty() ? "" : sightings.front().json.value("run", "");
}

// The sightings the subscriber has, taken in as they come. Each look copies
// only what arrived since the last and counts it once: a test that copied
// and counted everything every 200 ms held the subscriber up (its lock) and
// took the CPU the chain needs, so that on a busy machine the chain never
// caught up with reader-sim.
class SightingsSoFar {
  public:
    explicit SightingsSoFar(Subscriber &subscriber) : subscriber_(subscriber) {}

    const std::vector<Received> &update() {
        std::vector<Received> fresh = subscriber_.messages_from(looked_at_);
        looked_at_ += fresh.size();
        for (Received &m : fresh) {
            if (!test::ends_with(m.topic, "/sightings")) {
                continue;
            }
            const std::string epc = m.json.value("epc", "");
            const std::string run = m.json.value("run", "");
            if (sightings_.empty()) {
                first_run_ = run;
            }
            if (run != first_run_) {
                ++later_runs_;
            } else if (epc.size() == 24) {
                const std::uint64_t n = report_number(epc);
                if (n >= first_seen_.size()) {
                    first_seen_.resize(n + 1, false);
                }
                delivered_first_ += first_seen_[n] ? 0 : 1;
                first_seen_[n] = true;
            }
            if (epc.size() == 24) {
                newest_ns_ = std::max(newest_ns_, static_cast<std::int64_t>(std::stoull(epc.substr(0, 16), nullptr, 16)));
            }
            sightings_.push_back(std::move(m));
        }
        return sightings_;
    }
    // How long ago (ms) reader-sim sent the newest report the subscriber
    // has: the first 16 hex digits of a --stamp EPC are its CLOCK_MONOTONIC
    // send time in ns, this machine's clock.
    std::int64_t newest_sent_ms_ago() const {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec * 1'000'000'000LL + now.tv_nsec - newest_ns_) / 1'000'000;
    }
    // Distinct report numbers of the first run.
    std::uint64_t delivered_first() const { return delivered_first_; }
    // Sightings of runs after the first.
    std::uint64_t later_runs() const { return later_runs_; }

  private:
    Subscriber &subscriber_;
    std::size_t looked_at_ = 0;
    std::vector<Received> sightings_;
    std::string first_run_;
    std::vector<bool> first_seen_;
    std::uint64_t delivered_first_ = 0;
    std::uint64_t later_runs_ = 0;
    std::int64_t newest_ns_ = 0;
};

enum class Fault { broker_down, broker_restart, term_while_down, kill_while_down, kill_while_healthy };
struct LossCase {
    const char *name; // a test name
    const char *scenario;
    Fault fault;
    bool healthy_kill; // may lose the last second's reading
};

void PrintTo(const LossCase &c, std::ostream *out) { *out << c.scenario; }

class BridgeLossTest : public BridgeTest, public ::testing::WithParamInterface<LossCase> {};

// The fault table: each row its own test, so that they run side by side.
const LossCase LOSS_CASES[] = {
    {"BrokerDownTenSeconds", "broker down", Fault::broker_down, false},
    {"BrokerRestartWithPersistence", "broker restart with persistence", Fault::broker_restart, false},
    {"BridgeSigtermWhileBrokerDown", "bridge SIGTERM while the broker is down", Fault::term_while_down, false},
    {"BridgeSigkillWhileBrokerDown", "bridge SIGKILL while the broker is down", Fault::kill_while_down, false},
    {"BridgeSigkillWithHealthyBroker", "bridge SIGKILL with a healthy broker", Fault::kill_while_healthy, true},
};

} // namespace

// Every sighting the bridge took reaches an independent subscriber across
// each fault, counted against reader-sim's report numbers, at 2,000 reports a
// second (500 under emulation). The broker keeps the subscriber's session
// (persistence, unlimited queue), so only the bridge can lose. Reports
// reader-sim sent but the monitor had not yet passed on when the bridge was
// stopped or killed are not the bridge's to keep: they can only be the newest
// (a tail), bounded by unread; a hole below the newest delivered is always a
// loss. With a healthy broker a SIGKILL may also lose what was read in the
// last second (it is on disk only after a second). Broker down for 60 s:
// TAG_MONITOR_OUTAGE_S=60 (by hand; not in the suite).
TEST_P(BridgeLossTest, LosesNothingItTook) {
    const LossCase &c = GetParam();
    const bool emulated = std::getenv("TAG_MONITOR_EMULATED") != nullptr;
    const int rate = emulated ? 500 : 2000;
    const char *outage_env = std::getenv("TAG_MONITOR_OUTAGE_S");
    const int outage_s = outage_env != nullptr ? std::atoi(outage_env) : 10;
    constexpr int LEAD_S = 2; // flowing before the fault
    constexpr std::int64_t CAUGHT_UP_MS = 300;
    const std::uint64_t unread = static_cast<std::uint64_t>(rate) / 4;
    Broker::Settings persistent;
    persistent.persistence = true;
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(persistent, keeper()));
    // The runs with a fixed end send a known count; the others end with the
    // monitor, and reader-sim says how many it sent.
    const bool counted = c.fault == Fault::broker_down || c.fault == Fault::broker_restart;
    // Sent for long enough after the lead that a chain slow to catch up
    // still has reports in flight when it has: the catch-up is judged by the
    // newest report's age, which only grows once reader-sim has sent all.
    const int after_lead_s = c.fault == Fault::broker_down ? outage_s + 2 : 10;
    const std::uint64_t count = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(LEAD_S + after_lead_s);
    std::vector<std::string> sim_options = {"--seed", "7", "--tags", "5", "--rate", std::to_string(rate), "--stamp"};
    if (counted) {
        sim_options.insert(sim_options.end(), {"--count", std::to_string(count)});
    }
    auto sim = start_sim(sim_options);
    ASSERT_TRUE(sim);
    std::optional<Child> first(start_bridge({}));
    test::Steps step;
    SightingsSoFar so_far(subscriber());
    step("sightings flow, and the chain catches up");
    const auto lead = static_cast<std::size_t>(rate) * LEAD_S;
    ASSERT_TRUE(every_200ms_until([&] { return so_far.update().size() >= lead; }, 20000));
    // Reports pile up in the sockets when the machine is slow: the fault
    // comes when the chain has caught up, so that what the monitor had not
    // read when it ended is a few lines and not seconds of them.
    ASSERT_TRUE(every_200ms_until(
        [&] {
            so_far.update();
            return so_far.newest_sent_ms_ago() < CAUGHT_UP_MS;
        },
        30000))
        << "the chain lags " << so_far.newest_sent_ms_ago() << " ms";
    step(std::string("the fault: ") + c.scenario);
    std::optional<Child> second;
    switch (c.fault) {
    case Fault::broker_down:
        broker().stop();
        std::this_thread::sleep_for(std::chrono::seconds(outage_s));
        ASSERT_TRUE(broker().start()) << broker().log();
        break;
    case Fault::broker_restart:
        broker().stop();
        ASSERT_TRUE(broker().start()) << broker().log();
        break;
    case Fault::term_while_down:
    case Fault::kill_while_down:
        broker().stop();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        first->signal(c.fault == Fault::term_while_down ? SIGTERM : SIGKILL);
        ASSERT_TRUE(first->wait(10000));
        if (c.fault == Fault::term_while_down) {
            EXPECT_EQ(harness::exit_code(first->status()), 0);
        }
        ASSERT_TRUE(broker().start()) << broker().log();
        second.emplace(start_bridge({}));
        break;
    case Fault::kill_while_healthy:
        first->signal(SIGKILL);
        ASSERT_TRUE(first->wait(10000));
        second.emplace(start_bridge({}));
        break;
    }
    step("what the bridge took arrives");
    std::uint64_t sent = count;
    if (counted) {
        // Every report is read by now or soon; the bridge delivers them all.
        ASSERT_TRUE(every_200ms_until(
            [&] {
                so_far.update();
                return so_far.delivered_first() >= count;
            },
            // The backlog goes out behind a window of 100 in flight: on a
            // crowded machine some 2,000 a second.
            60000 + static_cast<int>(count / 2)))
            << so_far.delivered_first() << " of " << count << "; missing " << missing_ranges(so_far.update(), count)
            << "\n"
            << all_lines(*first);
    } else {
        const auto reports = reports_on_first_connection(*sim, 10000);
        ASSERT_TRUE(reports) << "reader-sim did not say how many reports it sent";
        sent = *reports;
        // The second run sends what the first left on disk before its own.
        const auto own = static_cast<std::size_t>(rate);
        ASSERT_TRUE(every_200ms_until(
            [&] {
                so_far.update();
                return so_far.later_runs() >= own;
            },
            60000))
            << "the second run's sightings did not come";
    }
    step("the tally: no holes, no more lost at the end than allowed");
    const auto &sightings = so_far.update();
    const Tally t = tally(sightings, first_run(sightings), sent);
    std::cout << "losses: " << c.scenario
              << (c.fault == Fault::broker_down ? " (down " + std::to_string(outage_s) + " s)" : "")
              << (emulated ? " (500 reports/s)" : "") << " | sent " << t.sent
              << " | delivered " << t.delivered << " | lost " << t.lost() << " (newest " << t.tail << ") | duplicates "
              << t.duplicates << std::endl;
    EXPECT_EQ(t.holes, 0U);
    const std::uint64_t allowed = (counted ? 0 : unread) + (c.healthy_kill ? static_cast<std::uint64_t>(rate) : 0);
    EXPECT_LE(t.tail, allowed) << t.tail << " newest reports lost";
    step("SIGTERM ends the last bridge with status 0");
    Child &last = second ? *second : *first;
    last.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(last.wait(15000)), 0) << all_lines(last);
}

INSTANTIATE_TEST_SUITE_P(Faults, BridgeLossTest, ::testing::ValuesIn(LOSS_CASES),
                         [](const ::testing::TestParamInfo<LossCase> &row) { return row.param.name; });
