// The connection to the broker through libmosquitto: set-up, connecting
// with back-off, and the window of messages in flight. The bridge's poll
// loop owns the socket's readiness; this class turns it into calls to
// libmosquitto and into one state.
#pragma once

#include "core.h"
#include "exit_status.h"
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

struct mosquitto;
struct mqtt5__property;

namespace bridge {

class BrokerLink {
  public:
    enum class State {
        waiting,       // not connected; the next attempt is at next_attempt_ms
        connecting,    // TCP (and TLS) on its way, or CONNECT sent
        connected,     // CONNACK accepted
        disconnecting, // DISCONNECT queued: the end
    };

    BrokerLink(const Options &options, const std::string &password);
    BrokerLink(const BrokerLink &) = delete;
    BrokerLink &operator=(const BrokerLink &) = delete;
    ~BrokerLink();

    // The will, set before each connection attempt.
    void set_will(const std::string &topic, const std::string &payload);

    State state() const { return state_; }
    bool connected() const { return state_ == State::connected; }
    // For the status: refused from a refusal of the credentials until a
    // connection is accepted.
    BrokerState broker_state() const;
    // Set once the bridge cannot go on: the status to exit with.
    const std::optional<Exit> &fatal() const { return fatal_; }
    // True once after each new connection.
    bool take_new_connection();

    // Attempts a connection if one is due.
    void tick(const Instant &t);
    // When the loop must wake for the next attempt, if one is waiting.
    std::optional<std::int64_t> wake_at() const;

    int socket() const;
    bool want_write() const;
    // The socket's poll result: reads, writes and keeps the connection alive.
    void io(short revents, const Instant &t);
    // Sends at once what was queued since the last poll.
    void flush(const Instant &t);

    // Whether another message may be handed over now.
    bool can_publish() const { return connected() && outstanding_ < WINDOW; }
    enum class Publish { sent, too_large, not_now };
    // too_large: larger than the broker takes (its CONNACK said so); the
    // message can never go and is said once per topic.
    // mid: where to put the message id of a message sent; expiry_s: the
    // MQTT 5 message expiry, 0 for none.
    Publish publish(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid = nullptr,
                    std::uint32_t expiry_s = 0);
    // Called with the id of each message acknowledged (QoS 0: written),
    // refused ones included: they are done with.
    void on_acknowledged(std::function<void(int mid)> acknowledged) { acknowledged_ = std::move(acknowledged); }
    // Nothing handed over is still waiting for its acknowledgement.
    bool settled() const { return outstanding_ == 0; }
    std::size_t in_flight() const { return outstanding_; }
    // Publishes the broker refused (MQTT 5 PUBACK reason code 0x80 or more).
    std::uint64_t refused() const { return refused_; }
    void disconnect();
    // The DISCONNECT has left.
    bool disconnected() const;

    // Messages handed to libmosquitto, not yet acknowledged: no more than it
    // may have in flight. A message queued behind the in-flight window is
    // sent from inside mosquitto_loop_read when an acknowledgement frees a
    // place, and that call goes on reading as long as its queue is not
    // empty: with a deeper queue one call trades acknowledgements for
    // publishes with the broker until the queue is empty (1,000 round trips,
    // seconds on a loaded machine), and all that time the monitor's pipe is
    // not read, so its lines are stamped late.
    static constexpr std::size_t WINDOW = 100;

  private:
    void connect(const Instant &t);
    void lost(const std::string &why, const Instant &t);
    void on_connect(int rc, const mqtt5__property *properties);
    void on_publish(int mid, int reason);
    void on_disconnect(int reason);
    void check_connect_time(const Instant &t);
    void check_refusals(const Instant &t);

    const Options &options_;
    std::string broker_; // HOST:PORT, for messages
    mosquitto *mosq_ = nullptr;
    State state_ = State::waiting;
    bool ever_connected_ = false;
    bool said_unreachable_ = false;
    bool credentials_refused_ = false; // at the last CONNACK
    bool new_connection_ = false;
    std::int64_t next_attempt_ms_ = 0;
    std::int64_t backoff_ms_;
    std::size_t outstanding_ = 0;
    std::optional<Exit> fatal_;

    std::int64_t attempt_started_ms_ = 0; // monotonic
    std::int64_t connected_ms_ = 0;
    // The broker closing a fresh connection without a word, several times
    // in a row, is what a client id taken over looks like from here.
    int quick_closes_ = 0;
    bool said_takeover_ = false;
    std::optional<int> disconnect_reason_; // MQTT 5 DISCONNECT from the broker

    std::function<void(int)> acknowledged_;
    std::map<int, std::string> topics_in_flight_; // by message id, for refusals
    std::uint64_t refused_ = 0;
    std::set<std::string> said_refused_; // topics
    std::set<std::string> said_too_large_;
    std::optional<std::int64_t> refused_since_ms_; // refusals and no success since
    bool refused_now_ = false; // set by the callback, timed in check_refusals
};

} // namespace bridge
