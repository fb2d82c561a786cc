/*
 * Drives one libmosquitto client from the program's poll loop as a small state machine. tick()
 * starts an attempt when one is due; io() passes the socket's readiness to the library, whose
 * callbacks run inside that call and move the state, count acknowledgements and collect messages.
 * A failed or broken connection ends in lost(), which plans the next attempt, while refused
 * credentials are planned in on_connect() with a longer limit. The callbacks have no clock of
 * their own: they use now_ms_, so tick(), io() and flush() store the time before anything else.
 */
#include "broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace common {

MosquittoLibrary::MosquittoLibrary() {
    mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary() {
    mosquitto_lib_cleanup();
}

namespace {

// Each failure waits the current pause and then doubles it: 1, 2, 4, 8, then 10 s from there on.
constexpr std::int64_t FIRST_BACKOFF_MS = 1'000;
constexpr std::int64_t MAX_BACKOFF_MS = 10'000;
// The credentials refused: a password the operator has still to put in
// place at the broker or on the box. Tried again, doubling up to this.
constexpr std::int64_t MAX_REFUSED_BACKOFF_MS = 300'000;
// The pings that keep the connection alive are sent from mosquitto_loop_misc() in io(), so io()
// must run well within this time even on a silent socket.
constexpr int KEEPALIVE_S = 30;
// A broker that accepts TCP and never answers CONNECT is given up on after
// this, with a line that says so (libmosquitto itself would wait for the
// keepalive and then say only "Unknown error").
constexpr std::int64_t CONNACK_WAIT_MS = 10'000;
// A connection the broker closes without a word this soon after accepting
// it, QUICK_CLOSES times in a row, looks like another client with our id.
constexpr std::int64_t QUICK_CLOSE_MS = 5'000;
constexpr int QUICK_CLOSES = 3;

// For MOSQ_ERR_ERRNO the cause is only in errno, so this must be called before another call can
// change it.
std::string error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

// HOST:PORT as written on the command line: an IPv6 address in brackets.
std::string host_and_port(const std::string &host, int port) {
    // A colon can only come from an IPv6 address here: ::1 with port 1883 becomes [::1]:1883, and
    // a name or IPv4 address stays bare.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Writes the low byte only, as two digits: 135 gives 0x87.
std::string hex(int value) {
    constexpr const char *DIGITS = "0123456789abcdef";
    return std::string("0x") + DIGITS[(value >> 4) & 15] + DIGITS[value & 15];
}

// An MQTT 5 property read from libmosquitto's list, freed after copying.
std::optional<std::string> string_property(const mqtt5__property *properties, int identifier) {
    char *value = nullptr;
    if (mosquitto_property_read_string(properties, identifier, &value, false) == nullptr || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    std::free(value); // NOLINT(cppcoreguidelines-no-malloc): libmosquitto's allocation
    return text;
}

std::optional<std::string> binary_property(const mqtt5__property *properties, int identifier) {
    void *value = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, identifier, &value, &length, false) == nullptr) {
        return std::nullopt;
    }
    // The length comes from the library and not from a terminator, so zero bytes within the data
    // survive.
    std::string bytes(static_cast<const char *>(value), length);
    std::free(value); // NOLINT(cppcoreguidelines-no-malloc): libmosquitto's allocation
    return bytes;
}

} // namespace

BrokerLink::BrokerLink(const BrokerOptions &options, Session session, LineSink say)
    : options_(options), session_(std::move(session)), say_(std::move(say)),
      broker_(host_and_port(options.host, options.broker_port())), backoff_ms_(FIRST_BACKOFF_MS) {}

// Sets everything the client needs before its first connection and makes none itself. On an early
// return the link is destroyed, and its destructor frees the client, so no error path here has to
// clean up.
Result<std::unique_ptr<BrokerLink>> BrokerLink::open(const BrokerOptions &options, const std::string &password,
                                                    Session session, LineSink say) {
    std::unique_ptr<BrokerLink> link(new BrokerLink(options, std::move(session), std::move(say)));
    // The link's own address is given to the library, which hands it to every callback as self.
    // The object must therefore stay where it is as long as the client lives, which the unique_ptr
    // and the deleted copies ensure.
    link->mosq_ = mosquitto_new(options.client_id.c_str(), link->session_.clean_start, link.get());
    if (link->mosq_ == nullptr) {
        return Error{std::string("cannot make the MQTT client: ") + std::strerror(errno)};
    }
    mosquitto *mosq = link->mosq_;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         options.mqtt_version == MqttVersion::v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The same limit as can_publish() applies, so that a message it lets through does not wait in
    // the library behind others.
    mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(WINDOW));
    if (Outcome credentials = check_credentials(options, password); !credentials) {
        return credentials.error();
    }
    // An empty password is passed as null: CONNECT then carries the user name and no password,
    // rather than a password of no characters.
    if (!options.username.empty()) {
        mosquitto_username_pw_set(mosq, options.username.c_str(), password.empty() ? nullptr : password.c_str());
    }
    if (options.tls()) {
        // The client certificate and key are optional: null for them leaves only the broker's
        // certificate to be checked against cafile.
        const int rc = mosquitto_tls_set(mosq, options.cafile.c_str(), nullptr,
                                         options.cert.empty() ? nullptr : options.cert.c_str(),
                                         options.key.empty() ? nullptr : options.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return Error{std::string("TLS files (--cafile, --cert, --key): ") + mosquitto_strerror(rc)};
        }
    }
    // The will travels inside CONNECT, so it has to be in place before the first attempt.
    if (link->session_.will) {
        link->set_will(link->session_.will->topic, link->session_.will->payload);
    }
    // The v5 callbacks are called with MQTT 3.1.1 too, without reason codes
    // or properties.
    mosquitto_connect_v5_callback_set(mosq, [](mosquitto *, void *self, int rc, int flags, const mosquitto_property *) {
        static_cast<BrokerLink *>(self)->on_connect(rc, flags);
    });
    mosquitto_publish_v5_callback_set(mosq, [](mosquitto *, void *self, int mid, int reason,
                                               const mosquitto_property *) {
        static_cast<BrokerLink *>(self)->on_publish(mid, reason);
    });
    mosquitto_disconnect_v5_callback_set(mosq, [](mosquitto *, void *self, int reason, const mosquitto_property *) {
        static_cast<BrokerLink *>(self)->on_disconnect(reason);
    });
    mosquitto_message_v5_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *message,
                                               const mosquitto_property *properties) {
        static_cast<BrokerLink *>(self)->on_message(*message, properties);
    });
    return link;
}

BrokerLink::~BrokerLink() {
    // Null when mosquitto_new() failed in open().
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

// The will is published with QoS 1 and retained. Changed during a connection, it reaches the
// broker only with the next CONNECT.
void BrokerLink::set_will(const std::string &topic, const std::string &payload) {
    mosquitto_will_set(mosq_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
}

bool BrokerLink::take_new_connection() { return std::exchange(new_connection_, false); }

BrokerState BrokerLink::broker_state() const {
    if (state_ == State::connected) {
        return BrokerState::connected;
    }
    // The flag outlives the refused attempt: while a retry waits or is on its way the answer stays
    // refused, until a CONNACK accepts the credentials.
    return credentials_refused_ ? BrokerState::refused : BrokerState::connecting;
}

void BrokerLink::tick(std::int64_t now_ms) {
    now_ms_ = now_ms;
    // next_attempt_ms_ starts at 0, so the first tick connects at once. After a fatal failure the
    // state may still be waiting, and only the check of fatal_ stops further attempts.
    if (state_ == State::waiting && !fatal_ && now_ms >= next_attempt_ms_) {
        connect();
    }
}

std::optional<std::int64_t> BrokerLink::wake_at() const {
    if (state_ == State::waiting) {
        // This may lie in the past, as the initial 0 does, which means an attempt is due now.
        return next_attempt_ms_;
    }
    return std::nullopt;
}

void BrokerLink::connect() {
    // Cleared so that the code read after a failure belongs to this attempt.
    errno = 0;
    attempt_started_ms_ = now_ms_;
    // A reason left from the last connection would make lost() take a wordless close of the new
    // one for an explained one.
    disconnect_reason_.reset();
    int rc = MOSQ_ERR_SUCCESS;
    if (session_.expiry_s > 0 && options_.mqtt_version == MqttVersion::v5) {
        // The session's expiry goes as a CONNECT property, which only the
        // blocking connect takes: the TCP connection is made in the call.
        mosquitto_property *properties = nullptr;
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, session_.expiry_s);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.broker_port(), KEEPALIVE_S, nullptr,
                                           properties);
        }
        // The list remains ours after the call, so it is freed on success and failure alike.
        mosquitto_property_free_all(&properties);
    } else {
        rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.broker_port(), KEEPALIVE_S);
    }
    // Success means only that the attempt is under way. The state becomes connected in
    // on_connect(), when the broker's CONNACK has been read.
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = State::connecting;
        return;
    }
    if (rc == MOSQ_ERR_EAI) {
        // libmosquitto leaves getaddrinfo's code in errno.
        const int code = errno;
        // A temporary failure of the resolver is retried only if some connection has been accepted
        // since open. Before that, and for any other code, the link ends here without planning
        // another attempt.
        if (code != EAI_AGAIN || connections_ == 0) {
            fatal_ = LinkFailure::unresolved;
            say_("cannot resolve the broker's name " + options_.host + ": " + gai_strerror(code));
            return;
        }
    }
    lost(error_text(rc));
}

// The connection failed or broke: one line the first time, then quiet retries.
void BrokerLink::lost(const std::string &why) {
    // Taken first, because the state is overwritten below and the rest of the function depends on
    // what it was.
    const bool was_connected = state_ == State::connected;
    // Quick means accepted, closed without a DISCONNECT reason, and within 5 s: connected at
    // 10'000, a loss at 14'999 counts and one at 15'000 does not.
    const bool quick = was_connected && !disconnect_reason_ && now_ms_ - connected_ms_ < QUICK_CLOSE_MS;
    // Anything else in between, a failed attempt included, starts the count again.
    quick_closes_ = quick ? quick_closes_ + 1 : 0;
    // Once the takeover has been said, later losses of a connection are silent. Failed attempts
    // are said once, until on_connect() clears said_unreachable_.
    if (quick_closes_ >= QUICK_CLOSES && !said_takeover_) {
        say_("the broker at " + broker_ + " closed the connection soon after accepting it " +
            std::to_string(quick_closes_) + " times in a row: another client may be using the client id " +
            options_.client_id);
        said_takeover_ = true;
    } else if (was_connected && !said_takeover_) {
        say_("lost the broker at " + broker_ + " (" + why + "); connecting again");
    } else if (!was_connected && !said_unreachable_) {
        say_("cannot reach the broker at " + broker_ + " (" + why + "); trying again");
        said_unreachable_ = true;
    }
    // A connection that lasted starts the pauses again; one closed at once
    // goes on doubling them, so that two clients with one id do not take it
    // from each other every second.
    if (was_connected && !quick) {
        backoff_ms_ = FIRST_BACKOFF_MS;
    }
    state_ = State::waiting;
    next_attempt_ms_ = now_ms_ + backoff_ms_;
    // The doubled value serves the failure after this one. A pause that refused credentials had
    // raised, say to 64 s, is used once more and then falls back to 10 s.
    backoff_ms_ = std::min(backoff_ms_ * 2, MAX_BACKOFF_MS);
    forget_in_flight();
}

// libmosquitto sends again, after reconnecting, what it had not got
// acknowledged; QoS 0 messages it held are gone.
void BrokerLink::forget_in_flight() {
    // acknowledged_ is left alone, since the ids in it are finished and still wait for
    // take_acknowledged(). The messages sent again are no longer counted, which on_publish() has
    // to allow for.
    outstanding_ = 0;
    topics_in_flight_.clear();
}

// The broker's maximum packet size is kept and enforced by libmosquitto itself.
void BrokerLink::on_connect(int rc, int flags) {
    // MQTT 3.1.1 and MQTT 5 number their refusals differently, so the codes of both are tested.
    if (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED ||
        rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED || rc == MQTT_RC_BANNED) {
        // Mended at the broker or in the password file, not by exiting: the
        // reader's lines go on into the spool meanwhile.
        if (!credentials_refused_) {
            say_(std::string("the broker at ") + broker_ + " refused the credentials (" +
                mosquitto_reason_string(rc) + "); trying again, the pause doubling up to " +
                std::to_string(MAX_REFUSED_BACKOFF_MS / 60'000) + " minutes");
            credentials_refused_ = true;
        }
        mosquitto_disconnect(mosq_);
        // Set here, without lost(), so that io() takes the end of this connection as expected and
        // no second line is said about it. The pauses may now grow past 10 s: 1, 2, 4 and so on to
        // 256, then 300 s.
        state_ = State::waiting;
        next_attempt_ms_ = now_ms_ + backoff_ms_;
        backoff_ms_ = std::min(backoff_ms_ * 2, MAX_REFUSED_BACKOFF_MS);
        forget_in_flight();
        return;
    }
    // Any other refusal is an ordinary failure. The state is still connecting, so lost() reports
    // the broker as not reached and goes on with the short pauses.
    if (rc != 0) {
        lost(mosquitto_reason_string(rc));
        return;
    }
    if (std::exchange(credentials_refused_, false)) {
        say_("the broker at " + broker_ + " accepted the credentials");
    }
    state_ = State::connected;
    connected_ms_ = now_ms_;
    ++connections_;
    said_unreachable_ = false;
    new_connection_ = true;
    // Until a takeover is said, each accepted connection sets the pause back to 1 s, so the first
    // three quick closes each wait 1 s. After that the pause is kept while quick closes go on, and
    // the next ones wait 2, 4, 8 and then 10 s.
    if (!said_takeover_ || quick_closes_ == 0) {
        backoff_ms_ = FIRST_BACKOFF_MS;
    }
    if (!said_takeover_) {
        say_("connected to the broker at " + broker_);
    }
    // A session the broker kept has its subscriptions still.
    constexpr int SESSION_PRESENT = 1;
    if (session_.clean_start || (flags & SESSION_PRESENT) == 0) {
        subscribe_all();
    }
}

void BrokerLink::on_publish(int mid, int reason) {
    // A message sent again after a reconnection was already dropped from the count, so its
    // acknowledgement can arrive at zero. Without the check the unsigned count would wrap round
    // and can_publish() would stay false.
    if (outstanding_ > 0) {
        --outstanding_;
    }
    acknowledged_.push_back(mid);
    // No entry is found for a QoS 0 message or for one sent before the last reconnection. The
    // topic then stays empty.
    const auto it = topics_in_flight_.find(mid);
    std::string topic;
    if (it != topics_in_flight_.end()) {
        topic = std::move(it->second);
        topics_in_flight_.erase(it);
    }
    // 0x10, no matching subscribers, is a success.
    if (reason < MQTT_RC_UNSPECIFIED) {
        // One accepted publish ends the run of refusals that check_refusals() measures.
        refused_since_ms_.reset();
        return;
    }
    ++refused_;
    // Only the first refusal of a run sets the time. Later ones must not move it, or the limit
    // would never be reached while publishing goes on.
    if (!refused_since_ms_) {
        refused_since_ms_ = now_ms_;
    }
    if (said_refused_.insert(topic).second) {
        say_("the broker at " + broker_ + " refused a publish on " + topic + " by " +
            (options_.username.empty() ? std::string("the anonymous account") : "the account " + options_.username) +
            ": " + mosquitto_reason_string(reason) + " (" + hex(reason) + ")");
    }
}

void BrokerLink::on_disconnect(int reason) {
    // Below 0x80 the code is libmosquitto's own (the connection was lost), not the broker's.
    if (reason >= MQTT_RC_UNSPECIFIED && state_ != State::disconnecting) {
        // Only noted here: the library is still inside its own call. io() calls lost() with the
        // reason once that call has returned.
        disconnect_reason_ = reason;
    }
}

// Runs at the end of io(), so the limit is noticed only if the loop calls io() while nothing
// arrives. An attempt started at 2'000 is given up from 12'000 on.
void BrokerLink::check_connect_time() {
    if (state_ != State::connecting || now_ms_ - attempt_started_ms_ < CONNACK_WAIT_MS) {
        return;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int sock = mosquitto_socket(mosq_);
    // getpeername() succeeds only when the TCP connection is made, which tells a broker that does
    // not answer from one that was never reached. It is asked before mosquitto_disconnect() can
    // change the socket.
    const bool accepted = sock >= 0 && getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &size) == 0;
    const std::string wait = std::to_string(CONNACK_WAIT_MS / 1000) + " s";
    mosquitto_disconnect(mosq_);
    said_unreachable_ = false; // this cause is said, whatever was said before
    lost(accepted ? "it accepted the connection but did not answer CONNECT within " + wait
                  : "it did not accept the connection within " + wait);
}

void BrokerLink::check_refusals() {
    // Measured from the first refusal since the last success: with the default limit, a run that
    // began at 5'000 ends the link at 65'000.
    if (refused_since_ms_ && now_ms_ - *refused_since_ms_ >= session_.give_up_refused_ms && !fatal_) {
        say_("the broker at " + broker_ + " has refused every publish for " +
             std::to_string(session_.give_up_refused_ms / 1000) + " s: giving up");
        fatal_ = LinkFailure::publishing_refused;
    }
}

int BrokerLink::socket() const { return mosquitto_socket(mosq_); }

// Lets the loop ask poll for POLLOUT only when something waits to be written. An idle socket is
// nearly always writable and would wake it without end.
bool BrokerLink::want_write() const { return mosquitto_want_write(mosq_); }

void BrokerLink::io(short revents, std::int64_t now_ms) {
    now_ms_ = now_ms;
    // With no socket there is nothing to read or write, but the two checks at the end still run.
    if (mosquitto_socket(mosq_) >= 0) {
        int rc = MOSQ_ERR_SUCCESS;
        // Hang-ups and errors are sent to the read as well, since reading is what turns them into
        // a return code.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            rc = mosquitto_loop_read(mosq_, 1);
        }
        // Each step runs only if the one before it succeeded, so rc keeps the first failure for
        // the report below.
        if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) != 0) {
            rc = mosquitto_loop_write(mosq_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop_misc(mosq_);
        }
        // Waiting: the connection is over already (a refused CONNECT), its
        // end is no news.
        if (!fatal_ && state_ != State::disconnecting && state_ != State::waiting) {
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                lost(error_text(rc));
            } else if (rc == MOSQ_ERR_NO_CONN && state_ != State::waiting) {
                // When the library has closed the connection itself, the broker's own reason is
                // preferred if on_disconnect() noted one.
                lost(disconnect_reason_ ? mosquitto_reason_string(*disconnect_reason_) : "connection closed");
            }
        }
    }
    // After the reading, so that a CONNACK or an acknowledgement that has just come in counts
    // before a time limit is judged.
    check_connect_time();
    check_refusals();
}

void BrokerLink::flush(std::int64_t now_ms) {
    now_ms_ = now_ms;
    // Outside a connection nothing is written here: the handshake is left to io().
    if (state_ != State::connected || !mosquitto_want_write(mosq_)) {
        return;
    }
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        lost(error_text(rc));
    }
}

// Does not look at can_publish() itself. The caller must ask first, or outstanding_ can pass
// WINDOW.
BrokerLink::Publish BrokerLink::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                                        int *mid_out, std::uint32_t expiry_s, const std::string &response_topic,
                                        const std::string &correlation_data) {
    int mid = 0;
    mosquitto_property *properties = nullptr;
    // MQTT 3.1.1 has no properties: the message goes without.
    if (options_.mqtt_version == MqttVersion::v5) {
        int rc = MOSQ_ERR_SUCCESS;
        if (expiry_s > 0) {
            rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
        }
        if (rc == MOSQ_ERR_SUCCESS && !response_topic.empty()) {
            rc = mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, response_topic.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && !correlation_data.empty()) {
            rc = mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation_data.data(),
                                               static_cast<std::uint16_t>(correlation_data.size()));
        }
        // Nothing has been counted yet, so freeing the list is all there is to undo.
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_property_free_all(&properties);
            return Publish::not_now;
        }
    }
    // Counted before the call: a QoS 0 message may be written, and its
    // callback called, from inside it.
    ++outstanding_;
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        qos, retain, properties);
    mosquitto_property_free_all(&properties);
    // A message the library did not take gets no callback, so its place is given back here.
    if (rc != MOSQ_ERR_SUCCESS && outstanding_ > 0) {
        --outstanding_;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // A QoS 0 message may already have had its callback inside the call above, and an entry
        // made now would stay behind.
        if (qos > 0) {
            topics_in_flight_[mid] = topic;
        }
        if (mid_out != nullptr) {
            *mid_out = mid;
        }
        return Publish::sent;
    }
    // Kept apart from not_now because trying again cannot help: the same message would be as large
    // the next time.
    if (rc == MOSQ_ERR_OVERSIZE_PACKET) {
        if (said_too_large_.insert(topic).second) {
            say_("a message of " + std::to_string(payload.size()) + " bytes on " + topic +
                " is larger than the broker at " + broker_ + " takes: dropped and counted");
        }
        return Publish::too_large;
    }
    return Publish::not_now;
}

void BrokerLink::disconnect() {
    // Set before the call, so that what follows is taken as the intended end: io() then does not
    // call lost(), and tick() makes no new attempt.
    state_ = State::disconnecting;
    mosquitto_disconnect(mosq_);
}

// The DISCONNECT may only be queued after disconnect(), so the loop goes on calling io() until
// nothing is left to write.
bool BrokerLink::disconnected() const { return state_ == State::disconnecting && !mosquitto_want_write(mosq_); }

std::vector<int> BrokerLink::take_acknowledged() { return std::exchange(acknowledged_, {}); }

void BrokerLink::subscribe(const std::string &filter, int qos) {
    // Kept even when it can be sent at once, because subscribe_all() needs the full list for a
    // later session that starts empty.
    subscriptions_.emplace_back(filter, qos);
    if (connected()) {
        mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, 0, nullptr);
    }
}

void BrokerLink::subscribe_all() {
    for (const auto &[filter, qos] : subscriptions_) {
        mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, 0, nullptr);
    }
}

// The message and its properties belong to the library and last only for the callback, so
// everything is copied before it returns.
void BrokerLink::on_message(const mosquitto_message &message, const mqtt5__property *properties) {
    Incoming in;
    in.topic = message.topic;
    // An empty message may have no payload pointer to read from, and leaves the string empty.
    if (message.payloadlen > 0) {
        in.payload.assign(static_cast<const char *>(message.payload), static_cast<std::size_t>(message.payloadlen));
    }
    in.qos = message.qos;
    in.retain = message.retain;
    // With MQTT 3.1.1 there are no properties, and both fields stay without a value.
    in.response_topic = string_property(properties, MQTT_PROP_RESPONSE_TOPIC);
    in.correlation_data = binary_property(properties, MQTT_PROP_CORRELATION_DATA);
    incoming_.push_back(std::move(in));
}

std::vector<Incoming> BrokerLink::take_incoming() { return std::exchange(incoming_, {}); }

} // namespace common
