// The connection to the broker through libmosquitto: set-up, connecting
// with back-off, the window of messages in flight, and for a subscriber its
// subscriptions and the messages that come in. The program's poll loop owns
// the socket's readiness; this class turns it into calls to libmosquitto and
// into one state. It says what happens to the connection, one line at a
// time, through the sink the program gives it at open; everything else the
// program pulls: acknowledgements, incoming messages, a new connection, the
// failure that ends it.
#pragma once

#include "broker_options.h"
#include "broker_state.h"
#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mqtt5__property;
struct mosquitto_message;

namespace common {

// Why the link cannot go on: the program decides what it means for its exit.
enum class LinkFailure {
    unresolved,         // the broker's name does not resolve
    publishing_refused, // every publish refused for Session::give_up_refused_ms
    error,
};

struct Will {
    std::string topic;
    std::string payload;
};

struct Session {
    // Off: the broker keeps the subscriptions and the messages for them
    // while the client is away, for expiry_s (MQTT 5) or its own setting
    // (MQTT 3.1.1).
    bool clean_start = true;
    std::uint32_t expiry_s = 0;
    // Every publish refused, none accepted, for this long: restarting will
    // not help, the account may not publish here.
    std::int64_t give_up_refused_ms = 60'000;
    std::optional<Will> will;
};

struct Incoming {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    // The MQTT 5 request's: where the answer goes and what it carries back.
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation_data;
};

// libmosquitto's global state, for the program's lifetime: a program that
// opens links holds one in main, before the first and after the last.
class MosquittoLibrary {
  public:
    MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary &) = delete;
    MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
    ~MosquittoLibrary();
};

// A line to say, without the program's name.
using LineSink = std::function<void(const std::string &line)>;

class BrokerLink {
  public:
    enum class State {
        waiting,       // not connected; the next attempt is at next_attempt_ms
        connecting,    // TCP (and TLS) on its way, or CONNECT sent
        connected,     // CONNACK accepted
        disconnecting, // DISCONNECT queued: the end
    };

    // Needs mosquitto_lib_init() first. Connects at the first tick().
    static Result<std::unique_ptr<BrokerLink>> open(const BrokerOptions &options, const std::string &password,
                                                    Session session, LineSink say);
    BrokerLink(const BrokerLink &) = delete;
    BrokerLink &operator=(const BrokerLink &) = delete;
    ~BrokerLink();

    // The will, set before each connection attempt.
    void set_will(const std::string &topic, const std::string &payload);

    State state() const { return state_; }
    bool connected() const { return state_ == State::connected; }
    BrokerState broker_state() const;
    // Set once the link cannot go on.
    const std::optional<LinkFailure> &fatal() const { return fatal_; }
    // True once after each new connection.
    bool take_new_connection();

    // Attempts a connection if one is due. Times are monotonic ms
    // (net/clock.h's monotonic_ms()).
    void tick(std::int64_t now_ms);
    // When the loop must wake for the next attempt, if one is waiting.
    std::optional<std::int64_t> wake_at() const;

    int socket() const;
    bool want_write() const;
    // The socket's poll result: reads, writes and keeps the connection alive.
    void io(short revents, std::int64_t now_ms);
    // Sends at once what was queued since the last poll.
    void flush(std::int64_t now_ms);

    // Whether another message may be handed over now.
    bool can_publish() const { return connected() && outstanding_ < WINDOW; }
    enum class Publish { sent, too_large, not_now };
    // too_large: larger than the broker takes (its CONNACK said so); the
    // message can never go and is said once per topic.
    // mid: where to put the message id of a message sent; expiry_s: the
    // MQTT 5 message expiry, 0 for none; response_topic and
    // correlation_data: MQTT 5 properties, empty for none.
    Publish publish(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid = nullptr,
                    std::uint32_t expiry_s = 0, const std::string &response_topic = {},
                    const std::string &correlation_data = {});
    // The ids of the messages acknowledged since the last call (QoS 0:
    // written), refused ones included: they are done with.
    std::vector<int> take_acknowledged();
    // Nothing handed over is still waiting for its acknowledgement.
    bool settled() const { return outstanding_ == 0; }
    std::size_t in_flight() const { return outstanding_; }
    // Publishes the broker refused (MQTT 5 PUBACK reason code 0x80 or more).
    std::uint64_t refused() const { return refused_; }

    // Subscribes now if connected, and again on each new connection whose
    // session the broker did not keep.
    void subscribe(const std::string &filter, int qos);
    // The messages received since the last call, in order.
    std::vector<Incoming> take_incoming();

    void disconnect();
    // The DISCONNECT has left.
    bool disconnected() const;

    // Messages handed to libmosquitto, not yet acknowledged: no more than it
    // may have in flight. A message queued behind the in-flight window is
    // sent from inside mosquitto_loop_read when an acknowledgement frees a
    // place, and that call goes on reading as long as its queue is not
    // empty: with a deeper queue one call trades acknowledgements for
    // publishes with the broker until the queue is empty (1,000 round trips,
    // seconds on a loaded machine), and all that time the program's other
    // inputs are not read.
    static constexpr std::size_t WINDOW = 100;

  private:
    BrokerLink(const BrokerOptions &options, Session session, LineSink say);
    void connect();
    void lost(const std::string &why);
    void on_connect(int rc, int flags);
    void on_publish(int mid, int reason);
    void on_disconnect(int reason);
    void on_message(const mosquitto_message &message, const mqtt5__property *properties);
    void check_connect_time();
    void check_refusals();
    void subscribe_all();
    void forget_in_flight();

    BrokerOptions options_;
    Session session_;
    LineSink say_;
    std::string broker_; // HOST:PORT, for messages
    mosquitto *mosq_ = nullptr;
    State state_ = State::waiting;
    std::optional<LinkFailure> fatal_;
    // The time of the call in progress: libmosquitto's callbacks run inside it.
    std::int64_t now_ms_ = 0;

    std::uint64_t connections_ = 0;     // accepted, since open
    bool new_connection_ = false;       // not yet taken
    std::int64_t next_attempt_ms_ = 0;
    std::int64_t backoff_ms_;
    std::int64_t attempt_started_ms_ = 0;
    std::int64_t connected_ms_ = 0;
    // What was said about the connection, so that it is said once: an
    // unreachable broker until it is reached, a takeover for good.
    bool said_unreachable_ = false;
    bool said_takeover_ = false;
    // A fact for the status, not a line: the credentials refused at the last
    // CONNACK.
    bool credentials_refused_ = false;
    // The broker closing a fresh connection without a word, several times
    // in a row, is what a client id taken over looks like from here.
    int quick_closes_ = 0;
    std::optional<int> disconnect_reason_; // MQTT 5 DISCONNECT from the broker

    std::size_t outstanding_ = 0;
    std::vector<int> acknowledged_;
    std::map<int, std::string> topics_in_flight_; // by message id, for refusals
    std::uint64_t refused_ = 0;
    std::set<std::string> said_refused_; // topics
    std::set<std::string> said_too_large_;
    std::optional<std::int64_t> refused_since_ms_; // refusals and no success since

    std::vector<std::pair<std::string, int>> subscriptions_; // filter, QoS
    std::vector<Incoming> incoming_;
};

} // namespace common
