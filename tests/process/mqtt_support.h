// A real mosquitto broker and an MQTT subscriber for the bridge's tests,
// both on this network namespace's loopback.
#pragma once

#include "support.h"

#include <nlohmann/json.hpp>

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

} // namespace test
