/*
 * Starts a mosquitto on the loopback address and connects a subscriber to it, each constructor
 * returning only once its peer is usable. The broker runs as a child process on a configuration
 * written into the caller's directory, and is probed with connections until one succeeds. The
 * subscriber sets its callbacks before connecting; libmosquitto's thread then subscribes and
 * raises subscribed_ on the acknowledgement, which the constructor polls. The broker has to be up
 * first, as a receiver tries to connect only once.
 */
#include "mqtt_peers.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// 500 tries 20 ms apart: about 10 s of pauses, for the broker's start and for the subscription
// alike.
constexpr int START_TRIES = 500;
constexpr std::chrono::milliseconds START_PAUSE{20};

} // namespace

BenchBroker::BenchBroker(const std::string &dir) {
    std::ofstream conf(dir + "/mosquitto.conf");
    // max_queued_messages 0: no limit, so that a subscriber's own lag never
    // drops a message (the default, 1000, would): a loss is the chain's.
    conf << "listener " << BROKER_PORT << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
         << "max_queued_messages 0\n"
         << (geteuid() == 0 ? "user root\n" : "");
    // Closed before the child starts, so that no part of the configuration is still in the
    // stream's buffer when mosquitto reads it.
    conf.close();
    std::string program;
    // No break: with both installed, the later path, /usr/bin/mosquitto, is the one run.
    for (const char *path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (access(path, X_OK) == 0) {
            program = path;
        }
    }
    if (program.empty()) {
        throw std::runtime_error("mosquitto is not installed");
    }
    harness::ChildOptions options = harness::benchmark_child_options();
    options.out = harness::Stream::null;
    process_.emplace(harness::Child::exec({program, "-c", dir + "/mosquitto.conf"}, options));
    for (int i = 0; i < START_TRIES; ++i) {
        mosquitto *probe = mosquitto_new(nullptr, true, nullptr);
        const int rc = mosquitto_connect(probe, "127.0.0.1", BROKER_PORT, 5);
        mosquitto_destroy(probe);
        if (rc == MOSQ_ERR_SUCCESS) {
            return;
        }
        std::this_thread::sleep_for(START_PAUSE);
    }
    throw std::runtime_error("mosquitto did not start");
}

MqttReceiver::MqttReceiver(const std::string &client_id, const std::vector<std::string> &topics,
                           OnMessage on_message)
    : topics_(topics), on_message_(std::move(on_message)) {
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("subscriber: out of memory");
    }
    // Subscribing on connect, not once after it, renews the subscription when the loop thread
    // reconnects: the session is a clean one, which the broker does not keep.
    mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
        if (rc != 0) {
            return;
        }
        std::vector<char *> list;
        for (std::string &topic : static_cast<MqttReceiver *>(self)->topics_) {
            list.push_back(topic.data());
        }
        mosquitto_subscribe_multiple(m, nullptr, static_cast<int>(list.size()), list.data(), 1, 0, nullptr);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<MqttReceiver *>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
        static_cast<MqttReceiver *>(self)->on_message_(
            m->topic, std::string_view(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    });
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq_, "127.0.0.1", BROKER_PORT, 30) != MOSQ_ERR_SUCCESS) {
        // A constructor that throws gets no destructor call, so the client is freed by hand here
        // and below.
        mosquitto_destroy(mosq_);
        throw std::runtime_error("subscriber cannot connect");
    }
    mosquitto_loop_start(mosq_);
    for (int i = 0; i < START_TRIES && !subscribed_; ++i) {
        std::this_thread::sleep_for(START_PAUSE);
    }
    if (!subscribed_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        throw std::runtime_error("subscriber did not subscribe");
    }
}

MqttReceiver::~MqttReceiver() {
    // The disconnect comes first: without force, the stop waits for the loop thread, which ends
    // only after a disconnect.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

} // namespace bench
