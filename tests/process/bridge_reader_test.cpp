// tag-monitor-mqtt telling the truth about its reader and its broker, end to
// end: the built bridge runs the built monitor against reader-sim and
// publishes to a real mosquitto. A reader lost and back (named once each way
// on standard error, every attempt counted, its tags kept meanwhile),
// status.json on the box, credentials refused and then accepted, a page
// larger than the broker takes, and the small faults of the bridge's lines.
// Each test runs in a network namespace of its own (private_loopback.sh).
#include "mqtt_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using harness::Child;
using test::all_lines;
using test::Broker;
using test::BridgeTest;
using test::has_state;
using test::has_status;
using test::Received;
using test::spool_dir;
using test::start_bridge;
using test::start_chain;
using test::start_sim;
using test::states;
using test::Subscriber;

// The bridge's fixture under a name of these tests' own.
class BridgeReaderTest : public BridgeTest {};

namespace {

const std::string READER = READER_HOST;

// The bridge's status file, parsed; null when absent or not JSON.
nlohmann::json status_file(const std::string &dir) {
    std::ifstream in(dir + "/status.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false).is_discarded() ? nlohmann::json()
                                                                            : nlohmann::json::parse(text.str());
}

// Waits (at most timeout_ms) until status.json passes the check.
template <typename Check> bool status_file_says(const std::string &dir, Check check, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json json = status_file(dir);
        if (json.is_object() && check(json)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Reads standard error's lines until one holds text, at most timeout_ms.
bool says_within(Child &child, const std::string &text, int timeout_ms, std::string &seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = child.err().next(static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (!line) {
            return false;
        }
        seen += *line + "\n";
        if (line->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// The reader dies while connected: standard error names it at once, once;
// the bridge's monitor tries again and again, every attempt counted in the
// status, which stays lost since the first moment; when the reader is back,
// one line says after how many attempts. status.json holds the latest status.
TEST_F(BridgeReaderTest, LostReaderIsNamedOnceAndEveryAttemptCounted) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    auto chain = start_chain(subscriber(), {"--rate", "5"});
    ASSERT_TRUE(chain);
    Child &bridge = chain->bridge;
    chain->sim.signal(SIGKILL);
    ASSERT_TRUE(chain->sim.wait(5000));
    std::string err;
    EXPECT_TRUE(says_within(bridge, "tag-monitor-mqtt: reader " + READER + " lost; connecting again", 3000, err))
        << err;
    // Starts again at about 1 s and 3 s (connection refused: each ends at once).
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("attempts", 0) >= 2; });
        },
        10000))
        << "attempts not counted";
    ASSERT_TRUE(status_file_says(spool_dir, [](const auto &json) { return json.value("attempts", 0) >= 2; }, 3000))
        << status_file(spool_dir);
    const nlohmann::json lost = status_file(spool_dir);
    EXPECT_EQ(lost.value("state", ""), "lost");
    EXPECT_EQ(lost.value("broker", ""), "connected");
    EXPECT_EQ(lost.value("reader", ""), READER);

    auto sim = start_sim({"--rate", "5"});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(test::reconnected(subscriber(), 20000));
    const auto status = subscriber().on("status");
    EXPECT_EQ(states(status), (std::vector<std::string>{"connecting", "connected", "lost", "connected"}));
    std::set<std::string> since;
    std::uint64_t attempts = 0;
    for (const Received &r : status) {
        if (r.json["state"] == "lost") {
            since.insert(r.json["since"].get<std::string>());
            attempts = std::max(attempts, r.json["attempts"].get<std::uint64_t>());
        }
    }
    EXPECT_EQ(since.size(), 1U) << "since moved";
    // The latest status is the file's, field for field.
    ASSERT_TRUE(status_file_says(spool_dir, [&](const auto &json) { return json == subscriber().on("status").back().json; },
                                 3000))
        << status_file(spool_dir) << "\n" << subscriber().on("status").back().json;

    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    err += all_lines(bridge);
    EXPECT_EQ(occurrences(err, "reader " + READER + " lost; connecting again"), 1U) << err;
    EXPECT_EQ(occurrences(err, "unreachable"), 0U) << err;
    EXPECT_EQ(occurrences(err, "tag-monitor-mqtt: reader " + READER + " connected again after " +
                                   std::to_string(attempts) + " attempts"),
              1U)
        << err;
    EXPECT_EQ(status_file(spool_dir)["state"], "offline");
}

// status.json wherever the spool's folder is, with or without a spool and a
// broker; a file that cannot be written is said once and the bridge runs on.
TEST_F(BridgeReaderTest, StatusFileIsWrittenWithOrWithoutBrokerAndSpool) {
    struct Case {
        const char *name;
        bool broker;
        std::vector<std::string> options;
        bool unwritable;
        const char *broker_state; // in the file
    };
    const Case cases[] = {
        {"spool, no broker", false, {}, false, "connecting"},
        {"memory only, broker there", true, {"--spool-max", "0"}, false, "connected"},
        {"its place taken by a folder", true, {"--spool-max", "0"}, true, nullptr},
    };
    for (const Case &c : cases) {
        const std::string dir = spool_dir + "/" + std::to_string(&c - cases) + "/deeper";
        if (c.unwritable) {
            std::filesystem::create_directories(dir + "/status.json");
        }
        if (c.broker) {
            ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
        }
        auto sim = start_sim({"--rate", "5"});
        ASSERT_TRUE(sim);
        std::vector<std::string> options = {"--spool-dir", dir};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Child bridge = start_bridge(options);
        if (c.unwritable) {
            std::string err;
            EXPECT_TRUE(says_within(bridge, "cannot write the status file " + dir + "/status.json", 5000, err))
                << c.name << ": " << err;
            ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "connected"); }, 10000)) << c.name;
        } else {
            EXPECT_TRUE(status_file_says(
                dir,
                [&](const auto &json) {
                    return json.value("state", "") == "connected" && json.value("broker", "") == c.broker_state;
                },
                10000))
                << c.name << ": " << status_file(dir);
        }
        EXPECT_FALSE(bridge.wait(0)) << c.name << ": the bridge ended";
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << c.name;
        const std::string err = all_lines(bridge);
        if (c.unwritable) {
            EXPECT_EQ(occurrences(err, "cannot write the status file"), 0U) << c.name << ": said again: " << err;
        } else {
            const nlohmann::json last = status_file(dir);
            EXPECT_EQ(last.value("state", ""), "offline") << c.name;
            for (const char *field : {"time", "since", "reader", "run", "lines", "sightings", "reconnects", "attempts",
                                      "queued", "dropped", "refused", "clock_step_ms", "broker"}) {
                EXPECT_TRUE(last.contains(field)) << c.name << ": " << field << " in " << last;
            }
            EXPECT_FALSE(std::filesystem::exists(dir + "/status.json.new")) << c.name;
        }
    }
    // An end the bridge chose itself (a name that does not resolve) leaves
    // its final status in the file too.
    const std::string dir = spool_dir + "/unresolved";
    Child bridge = start_bridge({"--broker", "no-such-broker.invalid", "--spool-dir", dir});
    EXPECT_EQ(harness::exit_code(bridge.wait(20000)), 6);
    EXPECT_EQ(status_file(dir).value("state", ""), "offline") << status_file(dir);
}

// A reader lost for longer than --leave-after and than the present set's
// expiry: its tags stay present, marked with the moment it was lost, and
// none departs; once it is back, each departs --leave-after after the return.
TEST_F(BridgeReaderTest, LostReadersTagsStayAndDepartAfterItsReturn) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--rate", "20"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--leave-after", "1"});
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return std::any_of(m.begin(), m.end(), [](const Received &r) {
                return test::ends_with(r.topic, "/present") && r.json.value("count", 0) == 3;
            });
        },
        10000));
    sim->signal(SIGKILL);
    ASSERT_TRUE(sim->wait(5000));
    ASSERT_TRUE(subscriber().wait([](const auto &m) { return has_state(m, "lost"); }, 5000));
    std::string lost_since;
    for (const Received &r : subscriber().on("status")) {
        if (r.json["state"] == "lost") {
            lost_since = r.json["since"];
        }
    }
    // Past --leave-after (1 s) plus the expiry's 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(11'500));
    for (const Received &e : subscriber().on("events")) {
        EXPECT_NE(e.json["event"], "departed") << e.json;
    }
    {
        Subscriber::Settings late;
        late.client_id = "late";
        Subscriber latecomer(late);
        ASSERT_TRUE(latecomer.subscribed(10000));
        ASSERT_TRUE(latecomer.wait([](const auto &m) { return test::count_on(m, "0") >= 1; }, 5000))
            << "no retained page: the set expired";
        const auto summary = latecomer.on("present");
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(summary.front().json["count"], 3);
        const auto page = latecomer.on("present/0").front().json;
        ASSERT_EQ(page["tags"].size(), 3U) << page;
        for (const auto &tag : page["tags"]) {
            EXPECT_EQ(tag.value("lost_since", ""), lost_since) << tag;
        }
    }

    // Back, with other tags: the three depart a second after the return.
    auto back = start_sim({"--seed", "2", "--tags", "1", "--rate", "20"});
    ASSERT_TRUE(back);
    // The monitor is started again at about 1, 3, 7, 15 and 31 s.
    ASSERT_TRUE(test::reconnected(subscriber(), 30000));
    std::string back_since;
    for (const Received &r : subscriber().on("status")) {
        if (r.json["state"] == "connected" && r.json.value("reconnects", 0) == 1) {
            back_since = r.json["since"];
        }
    }
    const auto departures = [](const std::vector<Received> &m) {
        return std::count_if(m.begin(), m.end(), [](const Received &r) {
            return test::ends_with(r.topic, "/events") && r.json["event"] == "departed";
        });
    };
    ASSERT_TRUE(subscriber().wait([&](const auto &m) { return departures(m) >= 3; }, 5000));
    std::size_t departed = 0;
    for (const Received &e : subscriber().on("events")) {
        if (e.json["event"] == "departed") {
            ++departed;
            const std::int64_t after = test::wall_ms(e.json["time"]) - test::wall_ms(back_since);
            EXPECT_GE(after, 1000) << e.json;
            EXPECT_LE(after, 2500) << e.json;
        }
    }
    EXPECT_EQ(departed, 3U);
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
}

// A broker that refuses the credentials: the bridge runs on, says so once,
// shows it in status.json, keeps the lines it reads, and says once when a
// broker accepts them; then what was read meanwhile arrives.
TEST_F(BridgeReaderTest, RefusedCredentialsAreTriedAgainAndNothingIsLost) {
    Broker::Settings refusing;
    refusing.user = "dock";
    refusing.password = "other";
    std::optional<Broker> broker(std::in_place, refusing);
    ASSERT_TRUE(broker->start()) << broker->log();
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", "30", "--rate", "20"});
    ASSERT_TRUE(sim);
    const std::string password = spool_dir + "/password";
    std::ofstream(password) << "s3cret\n";
    Child bridge = start_bridge({"--username", "dock", "--password-file", password});
    std::string err;
    EXPECT_TRUE(says_within(bridge, "refused the credentials", 5000, err)) << err;
    EXPECT_TRUE(status_file_says(
        spool_dir,
        [](const auto &json) { return json.value("broker", "") == "refused" && json.value("state", "") == "connected"; },
        5000))
        << status_file(spool_dir);
    // Refused again meanwhile (at about 1 s and 3 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(bridge.wait(0)) << "the bridge ended: " << all_lines(bridge);

    broker.reset();
    Broker::Settings accepting;
    accepting.user = "dock";
    accepting.password = "s3cret";
    broker.emplace(accepting);
    ASSERT_TRUE(broker->start()) << broker->log();
    Subscriber::Settings as_dock;
    as_dock.user = "dock";
    as_dock.password = "s3cret";
    Subscriber subscriber(as_dock);
    ASSERT_TRUE(subscriber.subscribed(10000));
    ASSERT_TRUE(status_file_says(spool_dir, [](const auto &json) { return json.value("broker", "") == "connected"; },
                                 20000))
        << status_file(spool_dir);
    // Seed 1's 30 sightings, read while the credentials were refused, from
    // its first (8 SEND and 7 RECV lines before it).
    ASSERT_TRUE(subscriber.wait([](const auto &m) { return test::count_on(m, "sightings") >= 30; }, 10000))
        << subscriber.on("sightings").size();
    std::set<std::uint64_t> seqs;
    for (const Received &r : subscriber.on("sightings")) {
        seqs.insert(r.json["seq"].get<std::uint64_t>());
    }
    EXPECT_EQ(seqs.size(), 30U);
    EXPECT_EQ(*seqs.begin(), 16U);
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    err += all_lines(bridge);
    EXPECT_EQ(occurrences(err, "refused the credentials"), 1U) << err;
    EXPECT_EQ(occurrences(err, "accepted the credentials"), 1U) << err;
    EXPECT_EQ(occurrences(err, "not acknowledged"), 0U) << err;
}

// A broker whose maximum packet size is below a page: the page is dropped
// and counted, its older retained copy cleared, and the summary says the
// set is incomplete, so a late consumer holds no stale page as current.
TEST_F(BridgeReaderTest, PageLargerThanTheBrokerTakesLeavesNoStalePage) {
    Broker::Settings small;
    small.extra = "max_packet_size 2000\n";
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(small));
    // 5 sightings a second among 40 tags: page 0 goes out small at first
    // (a few tags), then grows past 2000 bytes (some 11 tags).
    auto sim = start_sim({"--seed", "1", "--tags", "40", "--rate", "5"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--leave-after", "60"});
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return std::any_of(m.begin(), m.end(), [](const Received &r) {
                return test::ends_with(r.topic, "/present") && r.json.value("count", 0) >= 20;
            });
        },
        20000));
    const auto early = subscriber().messages();
    EXPECT_TRUE(std::any_of(early.begin(), early.end(),
                            [](const Received &r) { return test::ends_with(r.topic, "/present/0"); }))
        << "page 0 never went out small";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Subscriber::Settings late;
    late.client_id = "late";
    Subscriber latecomer(late);
    ASSERT_TRUE(latecomer.subscribed(10000));
    ASSERT_TRUE(latecomer.wait([](const auto &m) { return test::count_on(m, "present") >= 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto summary = latecomer.on("present").front().json;
    EXPECT_GE(summary.value("count", 0), 20) << summary;
    EXPECT_FALSE(summary.value("complete", true)) << summary;
    for (const Received &r : latecomer.messages()) {
        EXPECT_FALSE(test::ends_with(r.topic, "/present/0") && r.retained) << "a stale page: " << r.json;
    }
    ASSERT_TRUE(subscriber().wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("dropped", 0) >= 1; });
        },
        15000));
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    const std::string err = all_lines(bridge);
    EXPECT_NE(err.find("is larger than the broker at 127.0.0.1:1883 takes"), std::string::npos) << err;
}

// The bridge's own lines: at SIGTERM with the broker away only data counts
// as lost (the final status is not data, and the spool keeps the data); an
// IPv6 broker is echoed in brackets; the default broker is 127.0.0.1, which
// needs no name service.
TEST_F(BridgeReaderTest, BridgesLinesSayWhatIsTrue) {
    {
        ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
        auto chain = start_chain(subscriber(), {"--rate", "20"});
        ASSERT_TRUE(chain);
        broker().stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        chain->bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(chain->bridge.wait(10000)), 0);
        const std::string err = all_lines(chain->bridge);
        EXPECT_EQ(err.find("not acknowledged"), std::string::npos) << err;
        EXPECT_EQ(err.find("1 messages"), std::string::npos) << err;
    }
    {
        Child bridge = start_bridge({"--broker", "[::1]:1883"});
        std::string err;
        EXPECT_TRUE(says_within(bridge, "the broker at [::1]:1883", 5000, err)) << err;
        bridge.signal(SIGTERM);
        bridge.wait(10000);
    }
    {
        ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
        Child bridge = Child::exec({test::bin_dir() + "/tag-monitor-mqtt", "--spool-dir", spool_dir}, true);
        std::string err;
        EXPECT_TRUE(says_within(bridge, "connected to the broker at 127.0.0.1:1883", 5000, err)) << err;
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    }
}
