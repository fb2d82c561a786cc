// tag-monitor-mqtt end to end: the built bridge runs the built monitor
// against reader-sim and publishes to a real mosquitto; a subscriber checks
// what arrives. Each test runs in a network namespace of its own
// (private_loopback.sh), so the broker's port and the reader's are its own.
// Here: the loss cases: the broker away at the start or restarted, the
// queue's bound, and every sighting taken across each fault.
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
using test::all_lines;
using test::BridgeTest;
using test::has_status;
using test::keeper;
using test::ms_between;
using test::start_bridge;
using test::start_sim;
using test::wall_ms;

namespace {

// A broker that is not there yet: the bridge keeps trying, the sightings
// wait, and they arrive with the times they were read.
TEST_F(BridgeTest, BrokerDownAtStartLosesNothing) {
    Broker broker(test::persistent());
    // A persistent session, made while the broker is up, keeps what is
    // published for the subscriber until it comes back.
    ASSERT_TRUE(test::keeper_session_made(broker));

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
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(test::persistent(), keeper()));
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
