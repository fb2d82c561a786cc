/*
 * Keeps one MQTT connection going through libmosquitto and folds what it reports into one state.
 * The caller's loop drives it: tick() starts an attempt when one is due, io() hands over the poll
 * result, and from inside that call libmosquitto runs on_connect() and on_publish(). Failures
 * worth a retry meet in lost(), which sets the time of the next attempt, while fatal_ stops the
 * attempts altogether. outstanding_ counts the messages handed over and not yet acknowledged.
 */
#include "broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netdb.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bridge {

namespace {

// The delays run 1, 2, 4, 8 and then 10 seconds: lost() doubles the figure after using it and caps
// it.
constexpr std::int64_t FIRST_BACKOFF_MS = 1'000;
constexpr std::int64_t MAX_BACKOFF_MS = 10'000;
constexpr int KEEPALIVE_S = 30;

// Both clocks in milliseconds, read back to back so that they describe the same moment. Attempts
// are timed by the monotonic one, since the wall clock can be set.
Instant now() {
    timespec wall{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return {wall.tv_sec * 1000 + wall.tv_nsec / 1'000'000, mono.tv_sec * 1000 + mono.tv_nsec / 1'000'000};
}

// Has to run right after the call that failed, before another one changes errno.
std::string error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

} // namespace

BrokerLink::BrokerLink(const Options &options, const std::string &password)
    : options_(options), broker_(options.host + ":" + std::to_string(options.broker_port())),
      backoff_ms_(FIRST_BACKOFF_MS) {
    // The client keeps this pointer and gives it to the callbacks as self, so the object must stay
    // at its address.
    mosq_ = mosquitto_new(options_.effective_client_id().c_str(), true, this);
    if (mosq_ == nullptr) {
        die(Exit::error, std::string("cannot make the MQTT client: ") + std::strerror(errno));
    }
    // MQTT 5, for the expiry of the retained present messages.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(WINDOW));
    if (!options_.username.empty() || !password.empty()) {
        if (options_.username.empty()) {
            die(Exit::usage, "--password-file needs --username");
        }
        // A user name without a password is allowed and passes null.
        mosquitto_username_pw_set(mosq_, options_.username.c_str(), password.empty() ? nullptr : password.c_str());
    }
    if (options_.tls()) {
        // Empty --cert and --key become null: TLS without a client certificate.
        const int rc = mosquitto_tls_set(mosq_, options_.cafile.c_str(), nullptr,
                                         options_.cert.empty() ? nullptr : options_.cert.c_str(),
                                         options_.key.empty() ? nullptr : options_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            die(Exit::usage, std::string("TLS files (--cafile, --cert, --key): ") + mosquitto_strerror(rc));
        }
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        static_cast<BrokerLink *>(self)->on_connect(rc);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int) {
        static_cast<BrokerLink *>(self)->on_publish();
    });
}

BrokerLink::~BrokerLink() {
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

// Sent at QoS 1 and retained, so that a later subscriber still finds it.
void BrokerLink::set_will(const std::string &topic, const std::string &payload) {
    mosquitto_will_set(mosq_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
}

// Reads and clears the flag on_connect() sets, so a second call returns false until the next
// connection.
bool BrokerLink::take_new_connection() { return std::exchange(new_connection_, false); }

void BrokerLink::tick(const Instant &t) {
    // next_attempt_ms_ starts at 0, so the first tick connects at once.
    if (state_ == State::waiting && !fatal_ && t.mono_ms >= next_attempt_ms_) {
        connect(t);
    }
}

std::optional<std::int64_t> BrokerLink::wake_at() const {
    if (state_ == State::waiting) {
        return next_attempt_ms_;
    }
    return std::nullopt;
}

void BrokerLink::connect(const Instant &t) {
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.broker_port(), KEEPALIVE_S);
    // Success means only that the attempt has begun; on_connect() learns the outcome.
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = State::connecting;
        return;
    }
    if (rc == MOSQ_ERR_EAI) {
        // libmosquitto leaves getaddrinfo's code in errno.
        const int code = errno;
        // Only a temporary resolver failure after an earlier connection is retried, as the name
        // has worked before. On a first start even EAI_AGAIN is fatal.
        if (code != EAI_AGAIN || !ever_connected_) {
            fatal_ = Exit::unresolved;
            say("cannot resolve the broker's name " + options_.host + ": " + gai_strerror(code));
            return;
        }
    }
    lost(error_text(rc), t);
}

// The connection failed or broke: one line the first time, then quiet retries.
void BrokerLink::lost(const std::string &why, const Instant &t) {
    // Taken before state_ changes: a connection that had worked starts again from the shortest
    // delay.
    const bool was_connected = state_ == State::connected;
    if (was_connected) {
        say("lost the broker at " + broker_ + " (" + why + "); connecting again");
        backoff_ms_ = FIRST_BACKOFF_MS;
    } else if (!said_unreachable_) {
        say("cannot reach the broker at " + broker_ + " (" + why + "); trying again");
        said_unreachable_ = true;
    }
    state_ = State::waiting;
    next_attempt_ms_ = t.mono_ms + backoff_ms_;
    backoff_ms_ = std::min(backoff_ms_ * 2, MAX_BACKOFF_MS);
    // libmosquitto sends again, after reconnecting, what it had not got
    // acknowledged; QoS 0 messages it held are gone.
    outstanding_ = 0;
}

void BrokerLink::on_connect(int rc) {
    // Bad user name or password; not authorised: MQTT 3.1.1's codes, then 5's.
    if (rc == 4 || rc == 5 || rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED) {
        say(std::string("the broker at ") + broker_ + " refused the credentials: " + mosquitto_connack_string(rc));
        state_ = State::waiting;
        // With fatal_ set tick() makes no further attempt; the same credentials would only be
        // refused again.
        fatal_ = Exit::refused;
        return;
    }
    // Other refusals, such as a server that is unavailable, may pass and are retried.
    if (rc != 0) {
        lost(mosquitto_connack_string(rc), now());
        return;
    }
    state_ = State::connected;
    ever_connected_ = true;
    said_unreachable_ = false;
    new_connection_ = true;
    backoff_ms_ = FIRST_BACKOFF_MS;
    say("connected to the broker at " + broker_);
}

void BrokerLink::on_publish() {
    // lost() sets the count to 0, yet messages sent again after reconnecting are still
    // acknowledged. Without this test the unsigned count would wrap and can_publish() would stay
    // false.
    if (outstanding_ > 0) {
        --outstanding_;
    }
}

int BrokerLink::socket() const { return mosquitto_socket(mosq_); }

bool BrokerLink::want_write() const { return mosquitto_want_write(mosq_); }

void BrokerLink::io(short revents, const Instant &t) {
    if (mosquitto_socket(mosq_) < 0) {
        return;
    }
    int rc = MOSQ_ERR_SUCCESS;
    // A hang-up or an error also goes to the read, which returns the reason.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        rc = mosquitto_loop_read(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) != 0) {
        rc = mosquitto_loop_write(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // Does the keepalive work, so io() is needed regularly, even with revents 0.
        rc = mosquitto_loop_misc(mosq_);
    }
    if (fatal_ || state_ == State::disconnecting) {
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        lost(error_text(rc), t);
    } else if (rc == MOSQ_ERR_NO_CONN && state_ != State::waiting) {
        lost("connection closed", t);
    }
}

// Writes without waiting for the next poll to report POLLOUT.
void BrokerLink::flush(const Instant &t) {
    if (state_ != State::connected || !mosquitto_want_write(mosq_)) {
        return;
    }
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        lost(error_text(rc), t);
    }
}

// False means the message was not taken and outstanding_ is unchanged. The window is not checked
// here; can_publish() does that.
bool BrokerLink::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                         std::uint32_t expiry_s) {
    mosquitto_property *properties = nullptr;
    if (expiry_s > 0 &&
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, retain, properties);
    // The list stays ours after the call, whatever the result; a null list is fine.
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++outstanding_;
        return true;
    }
    return false;
}

void BrokerLink::disconnect() {
    // Set first, so that io() takes the closing socket for the end and not for a lost connection.
    state_ = State::disconnecting;
    mosquitto_disconnect(mosq_);
}

bool BrokerLink::disconnected() const { return state_ == State::disconnecting && !mosquitto_want_write(mosq_); }

} // namespace bridge
