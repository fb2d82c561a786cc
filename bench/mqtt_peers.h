// The MQTT benchmarks' own peers of the bridge: a mosquitto on 127.0.0.1
// that never drops for a slow subscriber, and a subscriber that hands every
// message to a callback. Both throw std::runtime_error when they cannot
// start; run them in a network namespace of the benchmark's own (the port is
// fixed).
#pragma once

#include "process.h"

#include <mosquitto.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr int BROKER_PORT = 1883;

class BenchBroker {
  public:
    // Its configuration goes into dir, which the caller keeps and removes.
    explicit BenchBroker(const std::string &dir);
    pid_t pid() const { return process_->pid(); }

  private:
    std::optional<harness::Child> process_;
};

class MqttReceiver {
  public:
    // Called on libmosquitto's thread, one message at a time.
    using OnMessage = std::function<void(std::string_view topic, std::string_view payload)>;

    // Subscribed at QoS 1 to every topic filter when the constructor returns.
    MqttReceiver(const std::string &client_id, const std::vector<std::string> &topics, OnMessage on_message);
    ~MqttReceiver();
    MqttReceiver(const MqttReceiver &) = delete;
    MqttReceiver &operator=(const MqttReceiver &) = delete;

  private:
    std::vector<std::string> topics_;
    OnMessage on_message_;
    mosquitto *mosq_ = nullptr;
    std::atomic<bool> subscribed_ = false;
};

} // namespace bench
