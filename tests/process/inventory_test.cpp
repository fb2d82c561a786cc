// tag-monitor-inventory end to end, against a real mosquitto: the built
// inventory reads what bridges publish, keeps the stays in its store and
// publishes the site's events and status; its questions then answer from
// that store. One reader is the whole chain (reader-sim, the monitor, the
// bridge); the others are messages as a bridge writes them, published
// straight to the broker, where the chain would show nothing more and a
// test needs exact numbers (duplicates, gaps, hostile payloads). Each test
// runs in a network namespace of its own (private_loopback.sh).
#include "mqtt_support.h"
#include "pg_cluster.h"
#include "support.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <sched.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using harness::Child;
using test::BridgeTest;
using test::Broker;
using test::Subscriber;
using test::Received;
using test::start_bridge;
using test::start_sim;

namespace {

using Clock = std::chrono::steady_clock;

// Messages as a bridge writes them, each published with QoS 1 and waited
// for until its PUBACK, so that the test knows the broker has it.
class Publisher {
  public:
    Publisher() {
        mosq_ = mosquitto_new("inventory-test-publisher", true, this);
        if (mosq_ == nullptr) {
            return;
        }
        mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
            static_cast<Publisher *>(self)->acknowledged_ = mid;
        });
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", 1883, 30) == MOSQ_ERR_SUCCESS;
    }
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;
    ~Publisher() {
        if (mosq_ != nullptr) {
            mosquitto_disconnect(mosq_);
            mosquitto_destroy(mosq_);
        }
    }
    bool publish(const std::string &topic, const std::string &payload, bool retain = false) {
        int mid = 0;
        if (!connected_ || mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (acknowledged_ != mid && Clock::now() < deadline) {
            if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
                return false;
            }
        }
        return acknowledged_ == mid;
    }

  private:
    mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    int acknowledged_ = 0;
};

const std::string STAMP_DAY = "2026-12-18T10:00:";

std::string stamp(int second) {
    std::ostringstream out;
    out << STAMP_DAY << (second < 10 ? "0" : "") << second << ".000Z";
    return out.str();
}

// A bridge's event of reader run r1.
std::string event(const std::string &kind, int seq, int event_seq, const std::string &tid, int second,
                  int rssi = -40) {
    nlohmann::json out = {{"event", kind},       {"run", "r1"},           {"seq", seq},
                          {"event_seq", event_seq}, {"time", stamp(second)}, {"tid", tid},
                          {"epc", "3000" + tid.substr(tid.size() - 4)},    {"first_seen", stamp(second)},
                          {"last_seen", stamp(second)}, {"count", 1},      {"rssi", rssi},
                          {"rssi_max", rssi}};
    return out.dump();
}

// A bridge's sighting of reader run r1 (best effort, no event_seq).
std::string sighting(int seq, const std::string &tid, int second, int rssi = -40) {
    return nlohmann::json{{"run", "r1"},  {"seq", seq},   {"time", stamp(second)}, {"tid", tid},
                          {"epc", "3000" + tid.substr(tid.size() - 4)}, {"rssi", rssi}}
        .dump();
}

std::string connected(const std::string &reader, int second) {
    return nlohmann::json{{"state", "connected"}, {"time", stamp(second)}, {"since", stamp(0)},
                          {"reader", reader},      {"run", "r1"},          {"lines", 1},
                          {"sightings", 0},        {"reconnects", 0},      {"queued", 0},
                          {"dropped", 0}}
        .dump();
}

const std::string TAG_1 = "E2801170000002AAAA000001";
const std::string TAG_2 = "E2801170000002AAAA000002";
const std::string TAG_3 = "E2801170000002AAAA000003";

class InventoryTest : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string pattern = "/tmp/inventory-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        zones_ = dir_ + "/zones";
        std::ofstream(zones_) << "zone receiving dock-1 dock-2\nzone staging stage-1\n";
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
        BridgeTest::TearDown();
    }

    std::string db() const { return dir_ + "/inventory.db"; }

    Child start_inventory(const std::vector<std::string> &more = {}) {
        std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-inventory", "--broker", "127.0.0.1:1883",
                                         "--zones", zones_, "--db", db()};
        argv.insert(argv.end(), more.begin(), more.end());
        return Child::exec(argv, true);
    }

    // The command line's answer: its status and standard output.
    std::pair<int, std::string> ask(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-inventory"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--db", db()});
        Child child = Child::exec(argv, true);
        std::string out;
        for (const std::string &line : child.out().rest(5000)) {
            out += line + "\n";
        }
        return {harness::exit_code(child.wait(5000)).value_or(-1), out};
    }

    std::vector<nlohmann::json> site_events() {
        std::vector<nlohmann::json> events;
        for (const Received &m : subscriber().messages()) {
            if (m.topic == "tag-monitor/site/events") {
                events.push_back(m.json);
            }
        }
        return events;
    }
    std::size_t count(const std::string &kind) {
        const auto events = site_events();
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const nlohmann::json &e) { return e.value("event", "") == kind; }));
    }
    bool events_reach(const std::string &kind, std::size_t n, int timeout_ms) {
        return subscriber().wait(
            [&](const std::vector<Received> &messages) {
                return std::count_if(messages.begin(), messages.end(), [&](const Received &m) {
                           return m.topic == "tag-monitor/site/events" && m.json.value("event", "") == kind;
                       }) >= static_cast<std::ptrdiff_t>(n);
            },
            timeout_ms);
    }
    // The latest site status, once one passes check (at most timeout_ms).
    bool status_says(const std::function<bool(const nlohmann::json &)> &check, int timeout_ms) {
        return subscriber().wait(
            [&](const std::vector<Received> &messages) {
                for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
                    if (m->topic == "tag-monitor/site/status") {
                        return check(m->json);
                    }
                }
                return false;
            },
            timeout_ms);
    }
    nlohmann::json last_status() {
        const auto messages = subscriber().messages();
        for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
            if (m->topic == "tag-monitor/site/status") {
                return m->json;
            }
        }
        return {};
    }

    std::string dir_;
    std::string zones_;
};

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

bool sigterm_ends(Child &child, int &status) {
    child.signal(SIGTERM);
    const auto ended = harness::exit_code(child.wait(10000));
    status = ended.value_or(-1);
    return ended.has_value();
}

// The whole chain: reader-sim, the monitor and its bridge as reader dock-1.
// Its tags enter the zone receiving; the reader unplugged for longer than
// --leave-after leaves them unknown, never left; plugged in again they go
// on with no new entered. Short times stand for minutes here because
// neither program has a timer on the loss's length: the bridge keeps a
// lost reader's tags however long the loss (it departs them only
// --leave-after after the reader is back and does not see them), and the
// inventory's only wait, the grace for a new run's tags, starts when the
// reader is back. A loss of four times --leave-after walks the same path as
// one of five minutes.
TEST_F(InventoryTest, ChainEntersAndALostReaderLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    Child inventory = start_inventory();
    // Its status follows its subscriptions on the one connection: the
    // bridge's first events cannot come before them.
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    auto sim = start_sim({"--seed", "1", "--tags", "2", "--rate", "20"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--reader-name", "dock-1", "--leave-after", "1"});
    ASSERT_TRUE(events_reach("entered", 2, 15000)) << test::all_lines(inventory) << test::all_lines(bridge) << [this] {
        std::string topics;
        for (const Received &m : subscriber().messages()) {
            topics += m.topic + " " + m.json.dump() + "\n";
        }
        return topics;
    }();
    for (const nlohmann::json &e : site_events()) {
        EXPECT_EQ(e.value("zone", ""), "receiving");
        EXPECT_EQ(e.value("reader", ""), "dock-1");
        EXPECT_EQ(e.value("id", "").size(), 32U);
    }
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("zones", nlohmann::json::object()).value("receiving", 0) == 2; }, 15000));

    sim->stop();
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) { return s.value("unknown", 0) == 2 && s.value("zones", nlohmann::json::object()).value("receiving", 0) == 0; },
        20000))
        << last_status().dump();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // four times --leave-after
    EXPECT_EQ(count("left"), 0U);
    EXPECT_EQ(last_status().value("unknown", 0), 2);

    auto back = start_sim({"--seed", "1", "--tags", "2", "--rate", "20"});
    ASSERT_TRUE(back);
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) { return s.value("unknown", 0) == 0 && s.value("zones", nlohmann::json::object()).value("receiving", 0) == 2; },
        20000))
        << last_status().dump();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count("entered"), 2U);
    EXPECT_EQ(count("left"), 0U);
    int status = -1;
    EXPECT_TRUE(sigterm_ends(inventory, status));
    EXPECT_EQ(status, 0);
}

// Three readers as messages: a tag enters, moves once between zones (and
// not between the readers of one zone), and leaves; a duplicate changes
// nothing; a gap in event_seq is counted and said once; hostile payloads
// are counted and said once, never fatal. Then SIGTERM: the offline status,
// and the questions answer from the store it wrote.
TEST_F(InventoryTest, ReadersMessagesMakeTheSiteAndItsStore) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    Child inventory = start_inventory();
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    Publisher p;
    for (const std::string reader : {"dock-1", "dock-2", "stage-1"}) {
        ASSERT_TRUE(p.publish("tag-monitor/" + reader + "/status", connected(reader, 0), true));
    }
    const std::string dock1 = "tag-monitor/dock-1/events";
    const std::string dock2 = "tag-monitor/dock-2/events";
    const std::string stage = "tag-monitor/stage-1/events";
    ASSERT_TRUE(p.publish(dock1, event("arrived", 1, 1, TAG_1, 1)));
    ASSERT_TRUE(events_reach("entered", 1, 10000));
    // Within the zone: from dock-1 to dock-2 is no site event.
    ASSERT_TRUE(p.publish(dock2, event("arrived", 1, 1, TAG_1, 2)));
    ASSERT_TRUE(p.publish(dock1, event("departed", 2, 2, TAG_1, 3)));
    // To the other zone: one move.
    ASSERT_TRUE(p.publish(stage, event("arrived", 1, 1, TAG_1, 4)));
    ASSERT_TRUE(p.publish(dock2, event("departed", 2, 2, TAG_1, 5)));
    ASSERT_TRUE(events_reach("moved", 1, 10000)) << test::all_lines(inventory);
    // A QoS 1 duplicate of an event already taken.
    ASSERT_TRUE(p.publish(stage, event("arrived", 1, 1, TAG_1, 4)));
    // A second tag, then a gap: event_seq 2, then 5 (3 and 4 never came).
    ASSERT_TRUE(p.publish(stage, event("arrived", 2, 2, TAG_2, 6)));
    ASSERT_TRUE(p.publish(stage, event("departed", 9, 5, TAG_1, 8)));
    ASSERT_TRUE(events_reach("left", 1, 10000));
    // Hostile: not JSON, too large, wrong types.
    ASSERT_TRUE(p.publish(dock2, "{not json"));
    ASSERT_TRUE(p.publish(dock2, std::string(300 * 1024, '[')));
    ASSERT_TRUE(p.publish(dock2, R"({"event":"arrived","run":7,"seq":"x","event_seq":-1,"tid":[]})"));
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            // A status from before a reader was heard of has no entry for it.
            const auto reader = [&](const char *name) {
                return s.value("readers", nlohmann::json::object()).value(name, nlohmann::json::object());
            };
            return reader("dock-2").value("refused", 0) == 3 && reader("stage-1").value("missed", 0) == 2;
        },
        15000))
        << last_status().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("entered"), 2U);
    EXPECT_EQ(count("moved"), 1U);
    EXPECT_EQ(count("left"), 1U);
    for (const nlohmann::json &e : site_events()) {
        if (e.value("event", "") == "moved") {
            EXPECT_EQ(e.value("from_zone", ""), "receiving");
            EXPECT_EQ(e.value("from_reader", ""), "dock-2");
            EXPECT_EQ(e.value("zone", ""), "staging");
            // Equal strength at both keeps it at dock-2 until that departs.
            EXPECT_EQ(e.value("time", ""), stamp(5));
        }
    }
    const nlohmann::json status = last_status();
    EXPECT_EQ(status.value("zones", nlohmann::json::object()).value("staging", 0), 1) << status.dump();
    EXPECT_EQ(status.value("zones", nlohmann::json::object()).value("receiving", 0), 0) << status.dump();

    // Sightings of TAG_2 change its stay's count alone: written later than
    // an arrival is, but written by SIGTERM at the latest.
    for (int seq = 1; seq <= 5; ++seq) {
        ASSERT_TRUE(p.publish("tag-monitor/stage-1/sightings", sighting(seq, TAG_2, 6, -30 - seq)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    int exit_status = -1;
    ASSERT_TRUE(sigterm_ends(inventory, exit_status));
    EXPECT_EQ(exit_status, 0);
    const std::string err = test::all_lines(inventory);
    EXPECT_EQ(occurrences(err, "reader stage-1 missed 2 events"), 1U) << err;
    EXPECT_EQ(occurrences(err, "refused a message of reader dock-2"), 1U) << err;
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "offline"; }, 5000))
        << last_status().dump();
    EXPECT_TRUE(last_status().contains("zones")) << "the offline status is the inventory's, not its will";

    // The questions, from the store it wrote.
    auto [where_status, where] = ask({"where", "E2801170000002AAAA000001"});
    EXPECT_EQ(where_status, 0) << where;
    EXPECT_NE(where.find("staging"), std::string::npos) << where;
    auto [json_status, json_text] = ask({"history", TAG_1.substr(0, 20) + "0001", "--json"});
    EXPECT_EQ(json_status, 0) << json_text;
    const nlohmann::json history = nlohmann::json::parse(json_text, nullptr, false);
    ASSERT_FALSE(history.is_discarded()) << json_text;
    EXPECT_NE(json_text.find("receiving"), std::string::npos);
    EXPECT_NE(json_text.find("staging"), std::string::npos);
    auto [at_status, at] = ask({"at", "staging", "--time", "2026-12-18T10:00:07Z"});
    EXPECT_EQ(at_status, 0) << at;
    EXPECT_NE(at.find(TAG_1), std::string::npos) << at;
    EXPECT_NE(at.find(TAG_2), std::string::npos) << at;
    auto [counted_status, counted] = ask({"where", TAG_2, "--json"});
    EXPECT_EQ(counted_status, 0) << counted;
    const nlohmann::json counted_stay = nlohmann::json::parse(counted, nullptr, false);
    EXPECT_EQ(counted_stay.value("count", 0), 6) << counted; // its arrival and five sightings
    EXPECT_EQ(counted_stay.value("rssi_max", 0), -31) << counted;
    auto [zones_status, zones] = ask({"zones", "--json"});
    EXPECT_EQ(zones_status, 0) << zones;
    EXPECT_FALSE(nlohmann::json::parse(zones, nullptr, false).is_discarded()) << zones;
    EXPECT_NE(zones.find("staging"), std::string::npos) << zones;
    auto [ambiguous_status, ambiguous] = ask({"where", "E2801170"});
    EXPECT_EQ(ambiguous_status, 4) << ambiguous;
    auto [unknown_status, unknown] = ask({"where", "FFFF"});
    EXPECT_EQ(unknown_status, 4) << unknown;
}

// A JSON object, or an empty one for any other text.
nlohmann::json object_of(const std::string &text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The page's questions through the broker, asked as any MQTT 5 client asks
// them (mosquitto_rr): each answer on the question's response topic with
// its correlation data; a lost reader's tag answered unknown, not gone; a
// question whose response topic is the site's status, or that has none, is
// not answered and is counted, and the site's status is never written over.
TEST_F(InventoryTest, QuestionsThroughTheBrokerAnswerOnlyWhereTheyMay) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    Child inventory = start_inventory();
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    Publisher p;
    ASSERT_TRUE(p.publish("tag-monitor/dock-1/status", connected("dock-1", 0), true));
    ASSERT_TRUE(p.publish("tag-monitor/dock-1/events", event("arrived", 1, 1, TAG_1, 1)));
    ASSERT_TRUE(events_reach("entered", 1, 10000)) << test::all_lines(inventory);

    const std::string answers = "tag-monitor/site/answers/test-account/rr";
    // The answer's topic, correlation data and payload.
    int asked = 0;
    const auto ask_broker = [&](const std::string &question, const std::string &correlation) {
        ++asked;
        Child rr = Child::exec({"/usr/bin/mosquitto_rr", "-h", "127.0.0.1", "-p", "1883", "-t", "tag-monitor/site/query",
                                "-e", answers, "-D", "publish", "correlation-data", correlation, "-W", "10",
                                "-F", "%t|%D|%p", "-m", question},
                               true);
        const std::vector<std::string> lines = rr.out().rest(12000);
        (void)rr.wait(2000);
        std::array<std::string, 3> parts;
        for (const std::string &line : lines) {
            parts[2] += line; // what mosquitto_rr said, unless an answer came
        }
        if (!lines.empty()) {
            const std::string &line = lines.front();
            const auto a = line.find('|');
            const auto b = line.find('|', a + 1);
            if (a != std::string::npos && b != std::string::npos) {
                parts = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
            }
        }
        return parts;
    };
    // Stays reach the store within a batch: ask until the tag is there.
    std::array<std::string, 3> where;
    for (int attempt = 0; attempt < 20; ++attempt) {
        where = ask_broker(R"({"question":"where","tag":"E2801170000002AAAA000001"})", "q-1");
        if (object_of(where[2]).value("answer", "") == "found") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(where[0], answers);
    EXPECT_EQ(where[1], "q-1");
    const nlohmann::json found = object_of(where[2]);
    EXPECT_EQ(found.value("answer", ""), "found") << where[2];
    EXPECT_EQ(found.value("stay", nlohmann::json::object()).value("zone", ""), "receiving") << where[2];
    EXPECT_EQ(found.value("stay", nlohmann::json::object()).value("reader", ""), "dock-1") << where[2];
    EXPECT_EQ(found.value("unknown_since", nlohmann::json("absent")), nullptr) << where[2];

    const auto history = ask_broker(R"({"question":"history","tag":"3000","since":"2026-12-18T00:00:00Z"})", "q-2");
    EXPECT_EQ(history[1], "q-2");
    const nlohmann::json stays = object_of(history[2]);
    EXPECT_EQ(stays.value("total", 0), 1) << history[2];

    // The reader lost: its tag is unknown since the loss, its stay open.
    ASSERT_TRUE(p.publish("tag-monitor/dock-1/status",
                          nlohmann::json{{"state", "lost"}, {"time", stamp(30)}, {"since", stamp(20)},
                                         {"reader", "dock-1"}, {"run", "r1"}}
                              .dump(),
                          true));
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("unknown", 0) == 1; }, 10000))
        << last_status().dump();
    const nlohmann::json unknown =
        object_of(ask_broker(R"({"question":"where","tag":"E2801170000002AAAA000001"})", "q-3")[2]);
    EXPECT_EQ(unknown.value("unknown_since", ""), stamp(20)) << unknown.dump();
    EXPECT_EQ(unknown.value("stay", nlohmann::json::object()).value("left", nlohmann::json("absent")), nullptr);

    // Answers the inventory must not give: over its own status, or nowhere.
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"-D", "publish", "response-topic", "tag-monitor/site/status"},
          std::vector<std::string>{}}) {
        std::vector<std::string> argv = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-V", "5",
                                         "-t", "tag-monitor/site/query", "-m", R"({"question":"at","place":"receiving"})"};
        argv.insert(argv.end(), how.begin(), how.end());
        Child pub = Child::exec(argv, true);
        EXPECT_EQ(harness::exit_code(pub.wait(5000)), 0) << test::all_lines(pub);
    }
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            return s.value("queries", nlohmann::json::object()).value("unanswerable", 0) == 2;
        },
        15000))
        << last_status().dump();
    EXPECT_EQ(last_status().value("queries", nlohmann::json::object()).value("answered", 0), asked)
        << last_status().dump();
    for (const Received &m : subscriber().messages()) {
        if (m.topic == "tag-monitor/site/status") {
            EXPECT_TRUE(m.json.contains("state")) << "written over: " << m.json.dump();
        }
    }
    int status = -1;
    EXPECT_TRUE(sigterm_ends(inventory, status));
    EXPECT_EQ(status, 0);
}

// A flood of questions at once, each slow (thousands of tags in the zone
// asked about): the inventory answers them for a fifth of its time, queues
// what it can and answers the rest busy; the answers a consumer counts are
// the questions asked, none lost without a count; and ingest goes on
// meanwhile.
TEST_F(InventoryTest, AFloodOfQuestionsIsAnsweredOrAnsweredBusyEveryOne) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    Child inventory = start_inventory();
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    constexpr int TAGS = 8000;
    const auto tid = [](int i) {
        std::ostringstream out;
        out << "E2801170000002CC" << std::setw(8) << std::setfill('0') << i;
        return out.str();
    };
    {
        Publisher p;
        for (int i = 1; i <= TAGS; ++i) {
            ASSERT_TRUE(p.publish("tag-monitor/dock-1/events", event("arrived", i, i, tid(i), 1)));
        }
    }
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            return s.value("zones", nlohmann::json::object()).value("receiving", 0) == TAGS;
        },
        60000))
        << last_status().dump();
    // Enough that the queue fills even where an answer takes only a
    // millisecond: a fifth of a second answers 200, the queue holds 64.
    constexpr int QUESTIONS = 300;
    const std::string answers = "tag-monitor/site/answers/test-account/flood";
    Child consumer = Child::exec({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-V", "5", "-t",
                                  answers, "-W", "60"},
                                 true);
    // Subscribed once a message of its own comes back.
    bool subscribed = false;
    for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
        Child probe = Child::exec({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", answers, "-m",
                                   R"({"answer":"probe"})"},
                                  true);
        (void)probe.wait(5000);
        subscribed = consumer.out().next(200).has_value();
    }
    ASSERT_TRUE(subscribed);
    std::string lines;
    for (int i = 0; i < QUESTIONS; ++i) {
        lines += R"({"question":"at","place":"receiving"})" "\n";
    }
    const std::string input = dir_ + "/questions";
    std::ofstream(input) << lines;
    Child flood = Child::exec({"/bin/sh", "-c",
                               "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p 1883 -V 5 -t tag-monitor/site/query "
                               "-D publish response-topic " + answers + " -l < " + input},
                              true);
    EXPECT_EQ(harness::exit_code(flood.wait(10000)), 0) << test::all_lines(flood);
    // Ingest meanwhile: a new tag's arrival enters.
    {
        Publisher p;
        ASSERT_TRUE(p.publish("tag-monitor/dock-1/events", event("arrived", TAGS + 1, TAGS + 1, tid(TAGS + 1), 2)));
    }
    // The answers, probes aside, until all came or 60 s passed.
    std::size_t found = 0;
    std::size_t busy = 0;
    std::size_t other = 0;
    const auto until = Clock::now() + std::chrono::seconds(60);
    std::optional<Clock::time_point> entered_at;
    while (found + busy + other < static_cast<std::size_t>(QUESTIONS) && Clock::now() < until) {
        if (!entered_at && count("entered") == TAGS + 1) {
            entered_at = Clock::now();
        }
        const auto line = consumer.out().next(1000);
        if (!line) {
            continue;
        }
        const std::string kind = object_of(*line).value("answer", "");
        found += kind == "none" || kind == "found" ? 1 : 0;
        busy += kind == "busy" ? 1 : 0;
        other += kind != "none" && kind != "found" && kind != "busy" && kind != "probe" ? 1 : 0;
    }
    const auto answered_at = Clock::now();
    EXPECT_EQ(found + busy, static_cast<std::size_t>(QUESTIONS)) << busy << " busy, " << other << " other";
    EXPECT_EQ(other, 0U);
    // More came at once than wait, and they were slow to answer.
    EXPECT_GT(busy, 0U);
    // The arrival published after the flood entered before its answers were all out.
    ASSERT_TRUE(entered_at.has_value() || events_reach("entered", TAGS + 1, 10000));
    EXPECT_TRUE(entered_at.has_value() && *entered_at < answered_at)
        << "the arrival entered only after the flood's answers";
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            const nlohmann::json q = s.value("queries", nlohmann::json::object());
            return q.value("answered", 0) + q.value("busy", 0) == QUESTIONS && q.value("busy", 0) > 0;
        },
        15000))
        << last_status().dump();
    int status = -1;
    EXPECT_TRUE(sigterm_ends(inventory, status));
    EXPECT_EQ(status, 0);
}

// A site moves its inventory from SQLite to PostgreSQL: the service
// stopped, its store copied, started again on the copy. The events taken
// before are not taken again (a bridge's spool sends one again), no tag
// enters twice, the next event goes on, and the questions answer from the
// copy.
TEST_F(InventoryTest, MovedToPostgresItGoesOnWithNothingTakenTwice) {
    test_support::PgCluster &cluster = test_support::shared_pg_cluster();
    if (!cluster.running()) {
        if (test::under_ci()) {
            FAIL() << "no PostgreSQL cluster under CI: " << cluster.why();
        }
        GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.why();
    }
    const std::string database = cluster.new_database();
    ASSERT_FALSE(database.empty()) << cluster.why();
    const std::string pg = cluster.uri(database);

    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(test::persistent()));
    std::optional<Child> inventory = start_inventory();
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(*inventory);
    {
        Publisher p;
        ASSERT_TRUE(p.publish("tag-monitor/dock-1/status", connected("dock-1", 0), true));
        ASSERT_TRUE(p.publish("tag-monitor/dock-1/events", event("arrived", 1, 1, TAG_1, 1)));
        ASSERT_TRUE(p.publish("tag-monitor/dock-1/events", event("arrived", 2, 2, TAG_2, 2)));
    }
    ASSERT_TRUE(events_reach("entered", 2, 10000)) << test::all_lines(*inventory);
    int status = -1;
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    ASSERT_EQ(status, 0);
    inventory.reset();

    Child copy = Child::exec({test::bin_dir() + "/tag-monitor-inventory", "copy", db(), "--db", pg}, true);
    const std::vector<std::string> said = copy.out().rest(30000);
    ASSERT_EQ(harness::exit_code(copy.wait(30000)), 0) << test::all_lines(copy);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), "copied 2 stays, 1 cursors and 0 kept site events from " + db() + " to " + pg);

    inventory.emplace(Child::exec({test::bin_dir() + "/tag-monitor-inventory", "--broker", "127.0.0.1:1883",
                                   "--zones", zones_, "--db", pg},
                                  true));
    {
        Publisher spool; // the bridge's spool sends the second again, then the next event
        ASSERT_TRUE(spool.publish("tag-monitor/dock-1/events", event("arrived", 2, 2, TAG_2, 2)));
        ASSERT_TRUE(spool.publish("tag-monitor/dock-1/events", event("arrived", 3, 3, TAG_3, 3)));
    }
    ASSERT_TRUE(events_reach("entered", 3, 15000)) << test::all_lines(*inventory);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a duplicate would have come by now
    EXPECT_EQ(count("entered"), 3U);
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            return s.value("zones", nlohmann::json::object()).value("receiving", 0) == 3 &&
                   s.value("readers", nlohmann::json::object())
                           .value("dock-1", nlohmann::json::object())
                           .value("missed", -1) == 0;
        },
        15000))
        << last_status().dump();
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    EXPECT_EQ(status, 0);

    Child where = Child::exec({test::bin_dir() + "/tag-monitor-inventory", "where", TAG_1, "--json", "--db", pg}, true);
    const std::vector<std::string> answer = where.out().rest(10000);
    EXPECT_EQ(harness::exit_code(where.wait(10000)), 0) << test::all_lines(where);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(object_of(answer.front()).value("zone", ""), "receiving") << answer.front();
}

// The persistent session: events published while the inventory is stopped
// are taken when it starts again, and nothing taken before is taken twice.
TEST_F(InventoryTest, StoppedAndStartedAgainMissesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    std::optional<Child> inventory = start_inventory();
    Publisher p;
    const std::string topic = "tag-monitor/dock-2/events";
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000));
    ASSERT_TRUE(p.publish(topic, event("arrived", 1, 1, TAG_1, 1)));
    ASSERT_TRUE(events_reach("entered", 1, 10000));
    int status = -1;
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    EXPECT_EQ(status, 0);
    inventory.reset();
    ASSERT_TRUE(p.publish(topic, event("arrived", 2, 2, TAG_2, 2)));
    ASSERT_TRUE(p.publish(topic, event("arrived", 3, 3, TAG_3, 3)));
    ASSERT_TRUE(p.publish(topic, event("departed", 4, 4, TAG_1, 4)));
    inventory.emplace(start_inventory());
    ASSERT_TRUE(events_reach("left", 1, 10000)) << test::all_lines(*inventory);
    ASSERT_TRUE(events_reach("entered", 3, 10000)) << test::all_lines(*inventory);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("entered"), 3U);
    EXPECT_EQ(last_status()["readers"]["dock-2"].value("missed", -1), 0) << last_status().dump();
    auto [where_status, where] = ask({"where", TAG_3});
    EXPECT_EQ(where_status, 0) << where;
    EXPECT_NE(where.find("receiving"), std::string::npos) << where;
}

// Exactly once through faults: the inventory killed (SIGKILL) while site
// events it decided still wait to go out, then started again; the broker
// restarted in between with its persistence; a bridge's spool sending half
// of the events again. Counted by key at the test's own subscriber (a kept
// session) and in the store: every stay kept has its one `entered`, no
// stay and no event twice. libmosquitto acknowledges a QoS 1 message as it
// reads it, before the batch that takes it is written, so a kill may lose
// the arrivals of its last batch window: those are counted as missed once
// the reader's next event comes, and none goes uncounted.
TEST_F(InventoryTest, KilledUnderLoadThenRestartedCountsEveryStayAndEventOnce) {
    // One message in flight at a time each way: the inventory's events go
    // out one round trip each, so that the kill finds many decided and not
    // yet out.
    Broker::Settings slow = test::persistent();
    slow.extra += "max_inflight_messages 1\n";
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(slow, test::keeper()));
    std::optional<Child> inventory = start_inventory();
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000));
    constexpr int TAGS = 3000;
    const auto tid = [](int i) {
        std::ostringstream out;
        out << "E2801170000002BB" << std::setw(8) << std::setfill('0') << i;
        return out.str();
    };
    const std::string topic = "tag-monitor/dock-1/events";
    const auto entered = [this] {
        std::set<std::string> ids;
        std::set<std::string> tids;
        for (const nlohmann::json &e : site_events()) {
            if (e.value("event", "") == "entered") {
                ids.insert(e.value("id", ""));
                tids.insert(e.value("tid", ""));
            }
        }
        EXPECT_EQ(ids.size(), tids.size()) << "one id per tag's entry";
        return tids;
    };
    {
        Publisher p;
        for (int i = 1; i <= TAGS; ++i) {
            ASSERT_TRUE(p.publish(topic, event("arrived", i, i, tid(i), 1)));
        }
    }
    const std::size_t before_kill = entered().size();
    inventory->signal(SIGKILL);
    ASSERT_TRUE(inventory->wait(10000));
    inventory.reset();
    broker().stop();
    ASSERT_TRUE(broker().start()) << broker().log();
    inventory.emplace(start_inventory());
    {
        Publisher spool; // a bridge's spool: the first half again
        for (int i = 1; i <= TAGS / 2; ++i) {
            ASSERT_TRUE(spool.publish(topic, event("arrived", i, i, tid(i), 1)));
        }
        // The reader's next event: what was lost before it is a gap.
        ASSERT_TRUE(spool.publish(topic, event("arrived", TAGS + 1, TAGS + 1, tid(TAGS + 1), 2)));
    }
    // Every event is a stay kept or an event counted missed.
    ASSERT_TRUE(status_says(
        [](const nlohmann::json &s) {
            const auto zones = s.value("zones", nlohmann::json::object());
            const auto readers = s.value("readers", nlohmann::json::object());
            return zones.value("receiving", 0) +
                       readers.value("dock-1", nlohmann::json::object()).value("missed", 0) ==
                   TAGS + 1;
        },
        60000))
        << last_status().dump() << "\n" << before_kill << " had entered before the kill"
        << test::all_lines(*inventory);
    int status = -1;
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    EXPECT_EQ(status, 0);
    auto [at_status, at] = ask({"at", "receiving", "--time", stamp(5), "--json"});
    ASSERT_EQ(at_status, 0) << at;
    std::set<std::string> kept;
    std::size_t stays = 0;
    for (const nlohmann::json &stay : nlohmann::json::parse(at).value("stays", nlohmann::json::array())) {
        kept.insert(stay.value("tid", ""));
        ++stays;
    }
    EXPECT_EQ(stays, kept.size()) << "a stay twice";
    EXPECT_EQ(entered(), kept) << before_kill << " had entered before the kill";
    EXPECT_GE(kept.size(), static_cast<std::size_t>(TAGS / 2)) << "more lost than a kill can lose";
    EXPECT_TRUE(kept.contains(tid(TAGS + 1)));
}

// Retention: a stay that ended more than --keep-days before now goes when
// the inventory starts (and every minute after, a batch at a time); an
// open stay and one that ended lately stay, however old their arrival.
TEST_F(InventoryTest, RetentionForgetsOnlyWhatEndedLongerAgoThanKept) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    std::optional<Child> inventory = start_inventory({"--keep-days", "30"});
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000));
    Publisher p;
    const std::string topic = "tag-monitor/dock-1/events";
    // Stamped at the given ISO time instead of today's.
    const auto at = [](const std::string &payload, const std::string &time) {
        nlohmann::json e = nlohmann::json::parse(payload);
        e["time"] = e["first_seen"] = e["last_seen"] = time;
        return e.dump();
    };
    const std::string long_ago = "2020-01-02T10:00:0";
    ASSERT_TRUE(p.publish(topic, at(event("arrived", 1, 1, TAG_1, 0), long_ago + "1Z")));
    ASSERT_TRUE(p.publish(topic, at(event("departed", 2, 2, TAG_1, 0), long_ago + "5Z")));
    ASSERT_TRUE(p.publish(topic, at(event("arrived", 3, 3, TAG_2, 0), long_ago + "6Z")));
    ASSERT_TRUE(p.publish(topic, event("arrived", 4, 4, TAG_3, 1)));
    ASSERT_TRUE(p.publish(topic, event("departed", 5, 5, TAG_3, 2)));
    ASSERT_TRUE(events_reach("left", 2, 10000)) << test::all_lines(*inventory);
    int status = -1;
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    EXPECT_EQ(status, 0);
    const std::vector<std::string> since = {"--since", "2019-12-31T00:00:00Z"};
    const auto history = [&](const std::string &tid) {
        std::vector<std::string> args = {"history", tid, "--json"};
        args.insert(args.end(), since.begin(), since.end());
        auto [code, text] = ask(args);
        EXPECT_TRUE(code == 0 || code == 4) << code << ": " << text; // 4: no such tag kept
        const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
        return answer.is_object() ? answer.value("stays", nlohmann::json::array()).size() : 0U;
    };
    ASSERT_EQ(history(TAG_1), 1U) << "kept until the next start";

    inventory.emplace(start_inventory({"--keep-days", "30"}));
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (history(TAG_1) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(history(TAG_1), 0U) << "ended in 2020";
    EXPECT_EQ(history(TAG_2), 1U) << "arrived in 2020, still there";
    EXPECT_EQ(history(TAG_3), 1U) << "ended today";
    ASSERT_TRUE(sigterm_ends(*inventory, status));
    EXPECT_EQ(status, 0);
}

// On the bridges' listener of the example broker each client's id is its
// account's name: the inventory's connections must be one session, or each
// would take the other's over for ever (mosquitto: "already connected,
// closing old connection").
TEST_F(InventoryTest, OneSessionWhereTheBrokerNamesClientsByAccount) {
    Broker::Settings account;
    account.user = "tag-monitor-inventory";
    account.password = "secret";
    // For this listener only; the test's subscriber comes in on another.
    account.extra = "use_username_as_clientid true\nlistener 1884 127.0.0.1\n";
    Subscriber::Settings subscriber;
    subscriber.port = 1884;
    subscriber.user = account.user;
    subscriber.password = account.password;
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(account, subscriber));
    const std::string password = dir_ + "/password";
    std::ofstream(password) << account.password << "\n";
    Child inventory = start_inventory({"--username", account.user, "--password-file", password});
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    // Long enough for a takeover to show: the link connects again within a second.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(inventory.running());
    const std::string log = broker().log();
    EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
    int status = -1;
    ASSERT_TRUE(sigterm_ends(inventory, status));
    const std::string err = test::all_lines(inventory);
    EXPECT_EQ(occurrences(err, "connected to the broker"), 1U) << err;
    EXPECT_EQ(status, 0);
}

// A full disk under the store: ingest stops with one line, the status says
// store-full, no event is published for what is not kept, the retries say
// nothing more; with room again it says so once and takes everything the
// broker held meanwhile. The store is on a small tmpfs of the test's own
// (a mount namespace of this process's), filled by a file.
TEST_F(InventoryTest, AFullDiskPausesIngestAndLosesNothing) {
    const std::string disk = dir_ + "/disk";
    std::filesystem::create_directory(disk);
    if (const std::string why = test::mount_small_tmpfs(disk, "2m"); !why.empty()) {
        if (test::under_ci()) {
            FAIL() << "no small filesystem of the test's own (" << why << "); CI runs as root";
        }
        GTEST_SKIP() << "no small filesystem of the test's own: " << why;
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    const std::string store = disk + "/inventory.db";
    Child inventory = start_inventory({"--db", store});
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 10000))
        << test::all_lines(inventory);
    Publisher p;
    const std::string topic = "tag-monitor/dock-2/events";
    ASSERT_TRUE(p.publish(topic, event("arrived", 1, 1, TAG_1, 1)));
    ASSERT_TRUE(events_reach("entered", 1, 10000));

    {
        std::ofstream out(disk + "/fill", std::ios::binary);
        const std::string block(16 * 1024, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    constexpr int MORE = 200;
    for (int n = 2; n <= MORE + 1; ++n) {
        std::ostringstream tid;
        tid << "E2801170000002BBBB" << std::setw(6) << std::setfill('0') << n;
        ASSERT_TRUE(p.publish(topic, event("arrived", n, n, tid.str(), 2)));
    }
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "store-full"; }, 10000))
        << test::all_lines(inventory);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // retried twice at least
    const std::size_t entered_while_full = count("entered");
    EXPECT_LT(entered_while_full, static_cast<std::size_t>(MORE + 1));
    EXPECT_TRUE(inventory.running());

    std::filesystem::remove(disk + "/fill");
    ASSERT_TRUE(events_reach("entered", MORE + 1, 15000)) << count("entered");
    ASSERT_TRUE(status_says([](const nlohmann::json &s) { return s.value("state", "") == "running"; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("entered"), static_cast<std::size_t>(MORE + 1));
    int status = -1;
    ASSERT_TRUE(sigterm_ends(inventory, status));
    EXPECT_EQ(status, 0);
    const std::string err = test::all_lines(inventory);
    EXPECT_EQ(occurrences(err, "no room on the disk"), 1U) << err;
    EXPECT_EQ(occurrences(err, "has room again: ingest resumes"), 1U) << err;
    EXPECT_EQ(last_status()["readers"]["dock-2"].value("missed", -1), 0) << last_status().dump();
}

// A store that cannot be opened: status 3, its path named; the service and
// a question alike.
TEST_F(InventoryTest, AStoreThatCannotBeOpenedIsNamed) {
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber());
    const std::string bad = dir_ + "/no-such-folder/inventory.db";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--db", bad}, std::vector<std::string>{"zones", "--db", bad}}) {
        std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-inventory"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child = Child::exec(argv, true);
        EXPECT_EQ(harness::exit_code(child.wait(10000)), 3) << args.front();
        const std::string err = test::all_lines(child);
        EXPECT_NE(err.find(bad), std::string::npos) << err;
    }
}

} // namespace
