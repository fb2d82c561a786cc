// A real mosquitto broker and an MQTT subscriber for the bridge's tests,
// both on this network namespace's loopback.
#pragma once

#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace test {

// The mosquitto program, or empty when it is not installed.
std::string mosquitto_program();

// mosquitto with a configuration of its own in a folder of its own.
class Broker {
  public:
    struct Settings {
        int port = 1883;
        bool persistence = false;
        // user name and password that it accepts; empty: anonymous
        std::string user;
        std::string password;
        // the text of an acl_file; empty: none
        std::string acl;
        // more lines of its configuration, as they are
        std::string extra;
    };
    explicit Broker(Settings settings);
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    ~Broker();

    // Starts it and waits until it takes connections (at most 10 s).
    bool start();
    // SIGTERM, and waits for it to end.
    void stop();
    const std::string &log_file() const { return log_; }
    std::string log() const;
    int port() const { return settings_.port; }

  private:
    Settings settings_;
    std::string dir_;
    std::string log_;
    std::optional<harness::Child> process_;
};

struct Received {
    std::string topic;
    nlohmann::json json;
    bool retained = false;
    std::chrono::steady_clock::time_point at;
};

// A subscriber to PREFIX/# with libmosquitto's own thread; it connects again
// by itself when the broker comes back.
class Subscriber {
  public:
    struct Settings {
        int port = 1883;
        std::string client_id = "bridge-test";
        bool clean_session = true;
        std::string topic = "tag-monitor/#";
        // empty: anonymous
        std::string user;
        std::string password;
    };
    explicit Subscriber(Settings settings);
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;
    ~Subscriber();

    // Waits (at most timeout_ms) until the subscription is in place.
    bool subscribed(int timeout_ms);
    // Stops (disconnects) without ending its session at the broker.
    void stop();
    // Waits until done(messages) holds, at most timeout_ms; returns whether it did.
    bool wait(const std::function<bool(const std::vector<Received> &)> &done, int timeout_ms);
    std::vector<Received> messages();
    // The messages from the first-th on (0: all): a test that looks often
    // copies only what came since it last looked.
    std::vector<Received> messages_from(std::size_t first);
    // The messages on PREFIX/READER/suffix.
    std::vector<Received> on(const std::string &suffix);

    // For libmosquitto's callbacks.
    void connected(int rc);
    void subscribed_ack();
    void message(const std::string &topic, const std::string &payload, bool retained);

  private:
    Settings settings_;
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> messages_;
    int subscriptions_ = 0;
    bool running_ = false;
};

// Counts the messages on a topic's last level.
std::size_t count_on(const std::vector<Received> &messages, const std::string &suffix);
bool ends_with(const std::string &text, const std::string &suffix);


// What the bridge's tests share (bridge_test.cpp, bridge_reader_test.cpp).

std::int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);
// "2026-12-16T07:46:15.123Z" to milliseconds since the epoch (UTC), read
// here with timegm, apart from the bridge's own formatter.
std::int64_t wall_ms(const std::string &iso);
// reader-sim on the build's reader address, once it says it listens.
std::optional<harness::Child> start_sim(const std::vector<std::string> &options);
// Each test's bridges keep their spool in a folder of the test's own, never
// in the user's state directory, so that no test sends what another left.
extern std::string spool_dir; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
// The built bridge (or PROGRAM, another build of it) on the test's broker and
// spool folder, with options.
harness::Child start_bridge(const std::vector<std::string> &options,
                            const std::string &program = "tag-monitor-mqtt");
// The states of the status messages, in order, repeats folded.
std::vector<std::string> states(const std::vector<Received> &status);
// Whether a status among the messages passes the check of its JSON.
template <typename Check> bool has_status(const std::vector<Received> &messages, Check check) {
    return std::any_of(messages.begin(), messages.end(), [&](const Received &m) {
        return test::ends_with(m.topic, "/status") && check(m.json);
    });
}

// Whether a status saying the reader was connected again arrives in time.
bool reconnected(Subscriber &subscriber, int timeout_ms);
bool has_state(const std::vector<Received> &messages, const std::string &state);
// reader-sim, and a bridge that has said its reader is connected (again,
// with AGAIN: after the reader went away and came back), with the monitor it
// runs.
struct Chain {
    harness::Child sim;
    harness::Child bridge;
    pid_t monitor;
};
enum class Until { connected, connected_again };
std::optional<Chain> start_chain(Subscriber &subscriber, const std::vector<std::string> &sim_options,
                                 Until until = Until::connected);
// Standard error's lines to its end (at most 1 s more).
std::string all_lines(harness::Child &child);
// A subscriber whose session the broker keeps while it is away.
Subscriber::Settings keeper();
// A broker that keeps its sessions across a restart.
Broker::Settings persistent();
// Starts broker, makes the keeper's session on it and stops it again: what
// is published while the broker is down waits there for keeper().
::testing::AssertionResult keeper_session_made(Broker &broker);

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test::mosquitto_program().empty()) {
            if (const char *ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                FAIL() << "mosquitto is not installed (CI installs it: scripts/deps.sh)";
            }
            GTEST_SKIP() << "mosquitto is not installed";
        }
        if (std::string(READER_HOST).rfind("127.", 0) != 0) {
            GTEST_SKIP() << "the build's reader address is not on loopback";
        }
        std::string pattern = "/tmp/bridge-spool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        spool_dir = pattern;
    }
    void TearDown() override {
        if (!spool_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(spool_dir, ignored);
        }
    }

    // A broker of the test's own, started, and a subscriber of everything on
    // it, subscribed (a new pair each time, the old one gone first).
    void start_broker_and_subscriber(const Broker::Settings &broker_settings = {},
                                     const Subscriber::Settings &subscriber_settings = {}) {
        subscriber_.reset();
        broker_.reset();
        broker_.emplace(broker_settings);
        ASSERT_TRUE(broker_->start()) << broker_->log();
        subscriber_.emplace(subscriber_settings);
        ASSERT_TRUE(subscriber_->subscribed(10000));
    }
    Broker &broker() { return *broker_; }
    Subscriber &subscriber() { return *subscriber_; }

  private:
    std::optional<Broker> broker_;
    std::optional<Subscriber> subscriber_; // after the broker: it goes first
};


} // namespace test
