/*
 * Runs the processes of an MQTT test and records what they publish: a private mosquitto broker
 * with its own temporary folder, a reader simulator, and the bridge between them. The subscriber
 * works on two threads. libmosquitto's network thread runs the callbacks, which append messages
 * under a mutex and signal a condition variable, while the test thread waits on that variable or
 * takes copies. In a full chain the broker and subscriber come first, then the simulator, then the
 * bridge, because the chain is judged ready by status messages that reach the subscriber.
 */
#include "mqtt_support.h"

#include "proc_stats.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace test {

// An empty result means that none of the three paths is executable by this process.
std::string mosquitto_program() {
    for (const char *path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

namespace {

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};
// The function-local static runs the library's init once, on the first call, and its cleanup at
// program exit. Call this before other libmosquitto functions, as Broker::start and the Subscriber
// constructor do.
void use_library() { static const Library library; }

std::string temp_dir() {
    std::string pattern = "/tmp/bridge-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

} // namespace

// Writes the configuration but launches nothing; that is left to start(). The body reads
// settings_, since the parameter has been moved from.
Broker::Broker(Settings settings) : settings_(std::move(settings)), dir_(temp_dir()) {
    log_ = dir_ + "/broker.log";
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << settings_.port << " 127.0.0.1\n"
         << "persistence " << (settings_.persistence ? "true" : "false") << "\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest file " << log_ << "\n"
         // Far more than any test queues, so that the subscriber's own drops
         // never count as the bridge's. Not 0 (no limit): with it mosquitto
         // 2.0.11 drops the connection of a client right after refusing its
         // QoS 1 publish ("Bad socket read/write").
         << "max_queued_messages 1000000\n"
         // The test's subscriber, not the bridge, was the chain's narrowest
         // part: 20 QoS 1 messages in flight to it (mosquitto's default) at
         // a round trip of 10 ms or more on a busy machine is below 2,000 a
         // second. Not 0 (no limit), as above.
         << "max_inflight_messages 1000\n";
    if (settings_.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
        // mosquitto_passwd -b writes the hashed form.
        std::ofstream(dir_ + "/passwords").close();
        // Without -c the tool updates an existing file, which is why an empty one is created just
        // before.
        harness::Child passwd = harness::Child::exec({"/usr/bin/mosquitto_passwd", "-b", dir_ + "/passwords", settings_.user,
                                    settings_.password});
        if (harness::exit_code(passwd.wait(10000)) != 0) {
            throw std::runtime_error("mosquitto_passwd failed");
        }
    }
    if (!settings_.acl.empty()) {
        std::ofstream(dir_ + "/acl") << settings_.acl;
        conf << "acl_file " << dir_ << "/acl\n";
    }
    conf << settings_.extra;
    // Started as root, mosquitto switches to an unprivileged user by default, and that user could
    // not enter the folder, which mkdtemp makes accessible to its owner alone.
    if (geteuid() == 0) {
        conf << "user root\n";
    }
}

// The broker must be down before its folder goes, or it could still write there. The error_code
// overload keeps a failed removal from throwing out of the destructor.
Broker::~Broker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Launches the broker, then tries to connect every 20 ms for up to 10 seconds. The folder and
// configuration outlive stop(), so a later start() resumes with the same persisted data.
bool Broker::start() {
    process_.emplace(harness::Child::exec({mosquitto_program(), "-c", dir_ + "/mosquitto.conf"}, true));
    use_library();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        mosquitto *probe = mosquitto_new(nullptr, true, nullptr);
        // Success means the TCP connection opened and CONNECT was sent, not that the broker
        // accepted the login. The probe therefore needs no credentials even when a user is
        // configured.
        const int rc = mosquitto_connect(probe, "127.0.0.1", settings_.port, 5);
        mosquitto_destroy(probe);
        if (rc == MOSQ_ERR_SUCCESS) {
            return true;
        }
        // A broker that exits early, for instance over a bad setting, ends the wait at once
        // instead of using up the 10 seconds.
        if (!process_->running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// SIGTERM lets mosquitto save its persistent state on the way out; SIGKILL follows only if it is
// still running after 10 seconds. The reset makes a second call do nothing.
void Broker::stop() {
    if (process_) {
        process_->signal(SIGTERM);
        if (!process_->wait(10000)) {
            process_->signal(SIGKILL);
            process_->wait(5000);
        }
        process_.reset();
    }
}

std::string Broker::log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns before the connection is up, so a test calls subscribed() to learn when messages can
// arrive. The callbacks get this object's address as their user data, so it must stay in place
// while the client exists.
Subscriber::Subscriber(Settings settings) : settings_(std::move(settings)) {
    use_library();
    mosq_ = mosquitto_new(settings_.client_id.c_str(), settings_.clean_session, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Equal minimum and maximum delays with no backoff make the network thread retry at a steady
    // one second after a lost connection.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        static_cast<Subscriber *>(self)->connected(rc);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<Subscriber *>(self)->subscribed_ack();
    });
    // The payload is counted bytes owned by the library, so it is copied by length before the
    // callback returns.
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
        static_cast<Subscriber *>(self)->message(
            m->topic, std::string(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)),
            m->retain);
    });
    if (!settings_.user.empty()) {
        mosquitto_username_pw_set(mosq_, settings_.user.c_str(), settings_.password.c_str());
    }
    mosquitto_connect_async(mosq_, "127.0.0.1", settings_.port, 10);
    mosquitto_loop_start(mosq_);
    running_ = true;
}

Subscriber::~Subscriber() {
    stop();
    mosquitto_destroy(mosq_);
}

// The disconnect has to come first: an unforced loop_stop joins the network thread, which ends
// only after a disconnect. Messages already recorded stay readable.
void Subscriber::stop() {
    if (running_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        running_ = false;
    }
}

// Runs after each successful connection, including automatic reconnects, so the subscription is
// renewed when the broker comes back.
void Subscriber::connected(int rc) {
    if (rc == 0) {
        mosquitto_subscribe(mosq_, nullptr, settings_.topic.c_str(), 1);
    }
}

void Subscriber::subscribed_ack() {
    const std::lock_guard lock(mutex_);
    ++subscriptions_;
    changed_.notify_all();
}

// With exceptions turned off, malformed JSON is stored as a discarded value instead of throwing
// through the C library's callback. Parsing happens before the lock is taken, to keep the locked
// part short.
void Subscriber::message(const std::string &topic, const std::string &payload, bool retained) {
    Received received{topic, nlohmann::json::parse(payload, nullptr, false), retained,
                      std::chrono::steady_clock::now()};
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::move(received));
    changed_.notify_all();
}

// The count never goes down, so this stays true after one acknowledgement, even if the connection
// is later lost.
bool Subscriber::subscribed(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return subscriptions_ > 0; });
}

// The predicate sees the whole history since construction, so an old message can satisfy it at
// once. It runs with the mutex held and must not call this subscriber's other methods, which take
// the same lock. On timeout the result is the predicate's last answer.
bool Subscriber::wait(const std::function<bool(const std::vector<Received> &)> &done, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return done(messages_); });
}

std::vector<Received> Subscriber::messages() {
    const std::lock_guard lock(mutex_);
    return messages_;
}

// With five messages stored, a first of 3 gives the last two, and 5 or more gives none. Passing an
// earlier message count thus selects what came since.
std::vector<Received> Subscriber::messages_from(std::size_t first) {
    const std::lock_guard lock(mutex_);
    if (first >= messages_.size()) {
        return {};
    }
    return {messages_.begin() + static_cast<std::ptrdiff_t>(first), messages_.end()};
}

std::vector<Received> Subscriber::on(const std::string &suffix) {
    std::vector<Received> selected;
    // messages() returns a copy, so moving elements out of it leaves the stored history intact.
    for (Received &m : messages()) {
        // The added slash makes the suffix match whole topic levels: "status" selects "a/status"
        // but not "a/laststatus".
        if (ends_with(m.topic, "/" + suffix)) {
            selected.push_back(std::move(m));
        }
    }
    return selected;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::size_t count_on(const std::vector<Received> &messages, const std::string &suffix) {
    std::size_t n = 0;
    for (const Received &m : messages) {
        n += ends_with(m.topic, "/" + suffix) ? 1 : 0;
    }
    return n;
}

// The bridge's tests' own helpers.

std::int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    // Truncates toward zero, so 1.9 ms counts as 1; the result is negative when b is earlier than
    // a.
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// "2026-12-16T07:46:15.123Z" to milliseconds since the epoch (UTC), read
// here with timegm, apart from the bridge's own formatter.
std::int64_t wall_ms(const std::string &iso) {
    std::tm tm{};
    int ms = 0;
    // The fraction is read as a whole number, so it must have three digits: "050" gives 50 ms.
    sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
           &tm.tm_min, &tm.tm_sec, &ms);
    // struct tm counts years from 1900 and months from 0, so 2026 becomes 126 and December becomes
    // 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Returns only once the simulator has printed its "listening on" line, so a bridge started
// afterwards finds the port open. Failure is recorded in the running test and also reported as
// nullopt.
std::optional<harness::Child> start_sim(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {test::bin_dir() + "/reader-sim", "--bind", READER_HOST, "--port", std::to_string(READER_PORT)};
    argv.insert(argv.end(), options.begin(), options.end());
    harness::Child sim = harness::Child::exec(argv, true);
    const auto ready = sim.out().next(5000);
    if (!ready || ready->rfind("listening on", 0) != 0) {
        ADD_FAILURE() << "reader-sim did not start: " << sim.err().next(1000).value_or("no message");
        return std::nullopt;
    }
    return sim;
}

// Each test's bridges keep their spool in a folder of the test's own, never
// in the user's state directory, so that no test sends what another left.
std::string spool_dir; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Does not wait for the bridge to be ready. It expects the broker on port 1883 and spool_dir set
// beforehand.
harness::Child start_bridge(const std::vector<std::string> &options, const std::string &program) {
    std::vector<std::string> argv = {test::bin_dir() + "/" + program, "--broker", "127.0.0.1:1883",
                                     "--spool-dir", spool_dir};
    argv.insert(argv.end(), options.begin(), options.end());
    return harness::Child::exec(argv, true);
}

// The states of the status messages, in order, repeats folded.
std::vector<std::string> states(const std::vector<Received> &status) {
    // Only neighbouring repeats fold: connecting, connecting, connected, connecting gives three
    // entries. Each message must hold a JSON object, since value() throws on other types.
    std::vector<std::string> seen;
    for (const Received &m : status) {
        const std::string state = m.json.value("state", "?");
        if (seen.empty() || seen.back() != state) {
            seen.push_back(state);
        }
    }
    return seen;
}


// Whether a status saying the reader was connected again arrives in time.
bool reconnected(Subscriber &subscriber, int timeout_ms) {
    return subscriber.wait(
        [](const auto &m) {
            return has_status(m, [](const auto &json) { return json.value("reconnects", 0) >= 1; });
        },
        timeout_ms);
}

bool has_state(const std::vector<Received> &messages, const std::string &state) {
    return has_status(messages, [&](const auto &json) { return json.value("state", "") == state; });
}

// The subscriber should be new to this chain, because a "connected" status left from an earlier
// bridge would end the wait at once. Waiting for a reconnect gets 15 seconds instead of 10, as the
// link must drop and return first.
std::optional<Chain> start_chain(Subscriber &subscriber, const std::vector<std::string> &sim_options,
                                 Until until) {
    auto sim = start_sim(sim_options);
    if (!sim) {
        return std::nullopt;
    }
    harness::Child bridge = start_bridge({});
    const bool said = until == Until::connected
                          ? subscriber.wait([](const auto &m) { return has_state(m, "connected"); }, 10000)
                          : reconnected(subscriber, 15000);
    if (!said) {
        ADD_FAILURE() << "the bridge did not say the reader is connected" << (until == Until::connected ? "" : " again");
        return std::nullopt;
    }
    const pid_t monitor = harness::first_child(bridge.pid());
    if (monitor <= 0) {
        ADD_FAILURE() << "the bridge runs no monitor";
        return std::nullopt;
    }
    return Chain{std::move(*sim), std::move(bridge), monitor};
}

std::string all_lines(harness::Child &child) {
    std::string text;
    for (const std::string &line : child.err().rest(1000)) {
        text += line + "\n";
    }
    return text;
}

// A subscriber whose session the broker keeps while it is away.
Subscriber::Settings keeper() {
    // The broker finds a stored session by client id, so the id is fixed, and two keepers must not
    // be connected at once or the second displaces the first.
    Subscriber::Settings settings;
    settings.client_id = "keeper";
    settings.clean_session = false;
    return settings;
}

// Makes the broker keep sessions and queued messages in its folder across a stop and start of the
// same Broker.
Broker::Settings persistent() {
    Broker::Settings settings;
    settings.persistence = true;
    return settings;
}

::testing::AssertionResult keeper_session_made(Broker &broker) {
    // Leaves the broker stopped, with the keeper's subscription saved on disk, so the caller must
    // start it again. The broker needs persistent() settings for the session to survive.
    if (!broker.start()) {
        return ::testing::AssertionFailure() << "the broker did not start: " << broker.log();
    }
    {
        // The inner scope disconnects the keeper before the broker stops; its session stays
        // because clean_session is false.
        Subscriber early(keeper());
        if (!early.subscribed(10000)) {
            return ::testing::AssertionFailure() << "the keeper never subscribed";
        }
    }
    broker.stop();
    return ::testing::AssertionSuccess();
}

} // namespace test
