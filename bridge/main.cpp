// tag-monitor-mqtt: runs the tag monitor as its child and publishes what its
// lines say to an MQTT broker. One thread, one poll loop: the monitor's pipe,
// the broker's socket, signals (through a signalfd) and the timers of the
// core. libmosquitto speaks MQTT; the core (core.h, outbox.h) decides.
#include "backlog.h"
#include "core.h"
#include "options.h"
#include "spool.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using bridge::Instant;

// The exit statuses, one table in tag-monitor-mqtt(1).
enum class Exit : int {
    stopped = 0,          // SIGTERM or SIGINT: offline published, in-flight acknowledged
    error = 1,            // anything else that ends the bridge
    usage = 2,            // bad options or an unreadable file they name
    monitor_ended = 3,    // the monitor ended by itself; status says how
    monitor_failed = 4,   // the monitor could not be started
    refused = 5,          // the broker refused the credentials
    unresolved = 6,       // the broker's name does not resolve
};

constexpr std::int64_t STATUS_EVERY_MS = 10'000;
constexpr std::int64_t PRESENT_EVERY_MS = 1'000;
constexpr std::int64_t FLUSH_MS = 5'000;      // at the end, for what is still to be acknowledged
constexpr std::int64_t MONITOR_STOP_MS = 1'000; // SIGTERM to SIGKILL
constexpr std::int64_t FIRST_BACKOFF_MS = 1'000;
constexpr std::int64_t MAX_BACKOFF_MS = 10'000;
constexpr int POLL_MAX_MS = 1'000; // libmosquitto's keepalive wants a call now and then
constexpr int KEEPALIVE_S = 30;
constexpr int INFLIGHT = 100; // QoS 1/2 messages unacknowledged on the wire
// Messages handed to libmosquitto, not yet acknowledged: no more than it may
// have in flight. A message queued behind the in-flight window is sent from
// inside mosquitto_loop_read when an acknowledgement frees a place, and that
// call goes on reading as long as its queue is not empty: with a deeper queue
// one call trades acknowledgements for publishes with the broker until the
// queue is empty (1,000 round trips, seconds on a loaded machine), and all that
// time the monitor's pipe is not read, so its lines are stamped late.
constexpr std::size_t WINDOW = INFLIGHT;
constexpr std::size_t READ_CHUNK = 65536;
constexpr std::size_t MAX_LINE = 65536;
constexpr int RUN_ID_BYTES = 8;

Instant now() {
    timespec wall{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return {wall.tv_sec * 1000 + wall.tv_nsec / 1'000'000, mono.tv_sec * 1000 + mono.tv_nsec / 1'000'000};
}

[[noreturn]] void die(Exit status, const std::string &message) {
    std::cerr << bridge::PROGRAM << ": " << message << std::endl;
    std::exit(static_cast<int>(status));
}

void say(const std::string &message) { std::cerr << bridge::PROGRAM << ": " << message << std::endl; }

std::string run_id() {
    std::array<unsigned char, RUN_ID_BYTES> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        die(Exit::error, std::string("getrandom: ") + std::strerror(errno));
    }
    std::string id;
    for (unsigned char b : bytes) {
        constexpr const char *DIGITS = "0123456789abcdef";
        id += DIGITS[b >> 4];
        id += DIGITS[b & 15];
    }
    return id;
}

// The first line of the file, without its line end; empty file, empty
// password.
std::string read_password(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        die(Exit::usage, "cannot read --password-file " + path + ": " + std::strerror(errno));
    }
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

std::string default_monitor() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return "tag-monitor";
    }
    std::string self(path.data(), static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tag-monitor";
}

struct Monitor {
    pid_t pid = -1;
    int out = -1; // its standard output, non-blocking
};

// Starts the monitor with its standard output on a pipe. It is killed when
// the bridge ends in any way (PR_SET_PDEATHSIG), SIGKILL of the bridge
// included, so it never runs on with nobody reading it.
Monitor start_monitor(const std::string &path, const sigset_t &blocked) {
    std::array<int, 2> lines{};
    std::array<int, 2> exec_error{};
    if (pipe2(lines.data(), O_CLOEXEC) != 0 || pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        die(Exit::error, std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        die(Exit::monitor_failed, std::string("cannot start the monitor: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) { // the bridge ended before prctl took hold
            _exit(127);
        }
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(lines[1], STDOUT_FILENO) < 0) {
            const int error = errno;
            (void)!write(exec_error[1], &error, sizeof error);
            _exit(127);
        }
        sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const std::array<char *, 2> argv = {const_cast<char *>(path.c_str()), nullptr};
        execv(path.c_str(), argv.data());
        const int error = errno;
        (void)!write(exec_error[1], &error, sizeof error);
        _exit(127);
    }
    close(lines[1]);
    close(exec_error[1]);
    int error = 0;
    ssize_t n = 0;
    do {
        n = read(exec_error[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(exec_error[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        waitpid(pid, nullptr, 0);
        die(Exit::monitor_failed, "cannot start the monitor " + path + ": " + std::strerror(error));
    }
    fcntl(lines[0], F_SETFL, fcntl(lines[0], F_GETFL) | O_NONBLOCK);
    return {pid, lines[0]};
}

class Bridge {
  public:
    Bridge(bridge::Options options, std::string password, int signals, Monitor monitor,
           std::unique_ptr<bridge::Spool> spool)
        : options_(std::move(options)), password_(std::move(password)), signals_(signals),
          monitor_(monitor), run_{run_id(), options_.reader_name}, start_(now()),
          presence_(static_cast<std::int64_t>(options_.leave_after_s) * 1000), status_(start_),
          prefix_(options_.topic_prefix + "/" + options_.reader_name + "/"),
          backlog_(options_.queue, std::move(spool), prefix_, options_.qos) {
        broker_ = options_.host + ":" + std::to_string(options_.broker_port());
        setup_client();
    }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;
    ~Bridge() {
        if (mosq_ != nullptr) {
            mosquitto_destroy(mosq_);
        }
    }

    Exit run();

  private:
    void setup_client();
    void connect(const Instant &t);
    void lost(const std::string &why, const Instant &t);
    void on_connect(int rc);
    enum class Read { more, empty, closed };
    Read read_lines(const Instant &t);
    void drain(const Instant &t);
    void line(const Instant &t, std::string_view text);
    void handle_signals(const Instant &t);
    void monitor_ended(const Instant &t, int wait_status);
    void stop_monitor();
    void timers(const Instant &t);
    void pump(const Instant &t);
    bool publish(bridge::Topic topic, const std::string &payload, int qos, bool retain);
    void publish_status(const Instant &t);
    int poll_timeout(const Instant &t) const;
    std::string topic(bridge::Topic topic) const { return prefix_ + bridge::topic_name(topic); }
    bridge::Counters counters() const { return {backlog_.queued(), backlog_.dropped()}; }
    void settle(const Instant &t, bool everything);

    bridge::Options options_;
    std::string password_;
    int signals_;
    Monitor monitor_;
    bridge::RunInfo run_;
    Instant start_;
    bridge::Presence presence_;
    bridge::Status status_;
    std::string prefix_;
    bridge::Backlog backlog_;
    std::string broker_;
    mosquitto *mosq_ = nullptr;

    bool connected_ = false;
    bool connecting_ = false;
    bool ever_connected_ = false;
    bool said_unreachable_ = false;
    std::int64_t next_attempt_ms_ = 0;
    std::int64_t backoff_ms_ = FIRST_BACKOFF_MS;
    std::size_t outstanding_ = 0;
    std::optional<std::int64_t> status_sent_ms_;
    bool status_pending_ = false; // a connection was made: the status goes after the backlog
    std::string buffer_;
    std::uint64_t seq_ = 0;

    std::optional<Exit> ending_;      // set once the bridge is on its way out
    std::int64_t deadline_ms_ = 0;
    bool final_sent_ = false;
    bool disconnect_sent_ = false;
    std::optional<Exit> fatal_;
};

void Bridge::setup_client() {
    mosq_ = mosquitto_new(options_.effective_client_id().c_str(), true, this);
    if (mosq_ == nullptr) {
        die(Exit::error, std::string("cannot make the MQTT client: ") + std::strerror(errno));
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, INFLIGHT);
    if (!options_.username.empty() || !password_.empty()) {
        if (options_.username.empty()) {
            die(Exit::usage, "--password-file needs --username");
        }
        mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    }
    if (options_.tls()) {
        const int rc = mosquitto_tls_set(mosq_, options_.cafile.c_str(), nullptr,
                                         options_.cert.empty() ? nullptr : options_.cert.c_str(),
                                         options_.key.empty() ? nullptr : options_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            die(Exit::usage, std::string("TLS files (--cafile, --cert, --key): ") + mosquitto_strerror(rc));
        }
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        static_cast<Bridge *>(self)->on_connect(rc);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
        auto *bridge = static_cast<Bridge *>(self);
        if (bridge->outstanding_ > 0) {
            --bridge->outstanding_;
        }
        bridge->backlog_.acknowledged(mid);
    });
}

void Bridge::connect(const Instant &t) {
    // The last will: "offline", for an end that leaves no time to say so.
    const std::string will = bridge::status_json(run_, t.wall_ms, status_, counters(), bridge::State::offline);
    mosquitto_will_set(mosq_, topic(bridge::Topic::status).c_str(), static_cast<int>(will.size()),
                       will.data(), 1, true);
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.broker_port(), KEEPALIVE_S);
    if (rc == MOSQ_ERR_SUCCESS) {
        connecting_ = true;
        return;
    }
    if (rc == MOSQ_ERR_EAI) {
        // libmosquitto leaves getaddrinfo's code in errno.
        const int code = errno;
        if (code != EAI_AGAIN || !ever_connected_) {
            fatal_ = Exit::unresolved;
            say("cannot resolve the broker's name " + options_.host + ": " + gai_strerror(code));
            return;
        }
    }
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), t);
}

// The connection failed or broke: one line the first time, then quiet retries.
void Bridge::lost(const std::string &why, const Instant &t) {
    if (connected_) {
        say("lost the broker at " + broker_ + " (" + why + "); connecting again");
    } else if (!said_unreachable_) {
        say("cannot reach the broker at " + broker_ + " (" + why + "); trying again");
        said_unreachable_ = true;
    }
    if (connected_) {
        backoff_ms_ = FIRST_BACKOFF_MS;
    }
    connected_ = false;
    connecting_ = false;
    next_attempt_ms_ = t.mono_ms + backoff_ms_;
    backoff_ms_ = std::min(backoff_ms_ * 2, MAX_BACKOFF_MS);
    // libmosquitto sends again, after reconnecting, what it had not got
    // acknowledged; QoS 0 messages it held are gone.
    outstanding_ = 0;
    backlog_.connection_lost();
}

void Bridge::on_connect(int rc) {
    connecting_ = false;
    if (rc == 4 || rc == 5) { // bad user name or password; not authorised
        say(std::string("the broker at ") + broker_ + " refused the credentials: " + mosquitto_connack_string(rc));
        fatal_ = Exit::refused;
        return;
    }
    if (rc != 0) {
        lost(mosquitto_connack_string(rc), now());
        return;
    }
    connected_ = true;
    ever_connected_ = true;
    said_unreachable_ = false;
    backoff_ms_ = FIRST_BACKOFF_MS;
    say("connected to the broker at " + broker_);
    status_pending_ = true;
}

bool Bridge::publish(bridge::Topic which, const std::string &payload, int qos, bool retain) {
    const int rc = mosquitto_publish(mosq_, nullptr, topic(which).c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++outstanding_;
        return true;
    }
    return false;
}

// Every status goes through the outbox, behind the lines before it, so that
// each change is published in order and the retained one is the latest.
void Bridge::publish_status(const Instant &t) {
    backlog_.push(bridge::Topic::status, bridge::status_json(run_, t.wall_ms, status_, counters()), t.mono_ms);
    status_sent_ms_ = t.mono_ms;
    pump(t);
}

void Bridge::line(const Instant &t, std::string_view text) {
    const std::uint64_t seq = ++seq_;
    const bridge::Line parsed = bridge::parse_line(text);
    const bool changed = status_.line(t, parsed);
    if (parsed.kind == bridge::LineKind::sighting) {
        backlog_.push(bridge::Topic::sightings, bridge::sighting_json(run_, seq, t.wall_ms, parsed.sighting),
                      t.mono_ms);
        if (auto event = presence_.sighted(t, seq, parsed.sighting)) {
            backlog_.push(bridge::Topic::events, bridge::event_json(run_, *event), t.mono_ms);
        }
    } else {
        backlog_.push(bridge::Topic::frames, bridge::frame_json(run_, seq, t.wall_ms, text), t.mono_ms);
    }
    if (changed) {
        publish_status(t);
    }
}

// What the monitor printed before it ended is still in the pipe.
void Bridge::drain(const Instant &t) {
    while (read_lines(t) == Read::more) {
    }
}

Bridge::Read Bridge::read_lines(const Instant &t) {
    if (monitor_.out < 0) {
        return Read::closed;
    }
    std::array<char, READ_CHUNK> chunk{};
    const ssize_t n = read(monitor_.out, chunk.data(), chunk.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return Read::empty;
        }
        say(std::string("reading the monitor: ") + std::strerror(errno));
        close(monitor_.out);
        monitor_.out = -1;
        return Read::closed;
    }
    if (n == 0) { // the monitor is ending: SIGCHLD follows
        if (!buffer_.empty()) {
            line(t, buffer_);
            buffer_.clear();
        }
        close(monitor_.out);
        monitor_.out = -1;
        return Read::closed;
    }
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
        const auto newline = data.find('\n');
        if (newline == std::string_view::npos) {
            buffer_.append(data);
            if (buffer_.size() >= MAX_LINE) {
                line(t, buffer_);
                buffer_.clear();
            }
            break;
        }
        if (buffer_.empty()) {
            line(t, data.substr(0, newline));
        } else {
            buffer_.append(data.substr(0, newline));
            line(t, buffer_);
            buffer_.clear();
        }
        data.remove_prefix(newline + 1);
    }
    return Read::more;
}

void Bridge::monitor_ended(const Instant &t, int wait_status) {
    monitor_.pid = -1;
    drain(t);
    bridge::Ending ending;
    if (WIFEXITED(wait_status)) {
        ending.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        ending.signal = WTERMSIG(wait_status);
    }
    if (!ending_) {
        status_.ended(t, ending);
        say(ending.exit_status ? "the monitor ended with status " + std::to_string(*ending.exit_status)
                               : "the monitor was ended by signal " + std::to_string(ending.signal.value_or(0)));
        ending_ = Exit::monitor_ended;
        deadline_ms_ = t.mono_ms + FLUSH_MS;
    }
}

void Bridge::stop_monitor() {
    if (monitor_.pid < 0) {
        return;
    }
    kill(monitor_.pid, SIGTERM);
    int wait_status = 0;
    const Instant t0 = now();
    while (waitpid(monitor_.pid, &wait_status, WNOHANG) == 0) {
        if (now().mono_ms - t0.mono_ms > MONITOR_STOP_MS) {
            kill(monitor_.pid, SIGKILL);
            waitpid(monitor_.pid, &wait_status, 0);
            break;
        }
        poll(nullptr, 0, 10);
    }
    monitor_.pid = -1;
    drain(now());
}

void Bridge::handle_signals(const Instant &t) {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            int wait_status = 0;
            if (monitor_.pid > 0 && waitpid(monitor_.pid, &wait_status, WNOHANG) == monitor_.pid) {
                monitor_ended(t, wait_status);
            }
        } else if (!ending_) { // SIGTERM, SIGINT
            stop_monitor();
            status_.offline(now());
            ending_ = Exit::stopped;
            // Everything not yet acknowledged goes to disk before anything else.
            settle(now(), true);
            deadline_ms_ = t.mono_ms + FLUSH_MS;
        }
    }
}

void Bridge::pump(const Instant &t) {
    (void)t;
    const auto send = [this](const bridge::Outgoing &m) -> std::optional<int> {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                              m.qos, m.retain) != MOSQ_ERR_SUCCESS) {
            return std::nullopt;
        }
        ++outstanding_;
        return mid;
    };
    while (connected_ && backlog_.in_flight() < WINDOW && backlog_.publish_next(send)) {
    }
}

// The spool's policy: while the broker is away (or the bridge ends) every
// message goes to disk as it is read; with the broker there, only what
// waits for it more than a second.
void Bridge::settle(const Instant &t, bool everything) {
    if (auto failure = backlog_.settle(t.mono_ms, everything, ending_.has_value() || fatal_.has_value())) {
        say(*failure);
    }
}

void Bridge::timers(const Instant &t) {
    for (const bridge::Event &event : presence_.expire(t)) {
        backlog_.push(bridge::Topic::events, bridge::event_json(run_, event), t.mono_ms);
    }
    pump(t);
    if (connected_ && presence_.due(t, PRESENT_EVERY_MS)) {
        if (publish(bridge::Topic::present, bridge::present_json(t.wall_ms, presence_.tags()), 1, true)) {
            presence_.published(t);
        }
    }
    // On each connection and every 10 s; a heartbeat while the broker is
    // away would only fill the queue.
    if (connected_ && !ending_ &&
        (status_pending_ || !status_sent_ms_ || t.mono_ms - *status_sent_ms_ >= STATUS_EVERY_MS)) {
        status_pending_ = false;
        publish_status(t);
    }
}

int Bridge::poll_timeout(const Instant &t) const {
    std::int64_t wake = t.mono_ms + POLL_MAX_MS;
    if (auto departure = presence_.next_departure()) {
        wake = std::min(wake, *departure);
    }
    if (connected_) {
        if (auto present = presence_.due_at(PRESENT_EVERY_MS)) {
            wake = std::min(wake, *present);
        }
    } else if (!connecting_) {
        wake = std::min(wake, next_attempt_ms_);
    }
    if (ending_) {
        wake = std::min(wake, deadline_ms_);
    }
    if (backlog_.holding()) {
        wake = std::min(wake, t.mono_ms + bridge::COMMIT_EVERY_MS);
    }
    return static_cast<int>(std::clamp<std::int64_t>(wake - t.mono_ms, 0, POLL_MAX_MS));
}

Exit Bridge::run() {
    publish_status(start_);
    while (true) {
        Instant t = now();
        if (fatal_) {
            stop_monitor();
            settle(now(), true);
            return *fatal_;
        }
        if (!connected_ && !connecting_ && t.mono_ms >= next_attempt_ms_) {
            connect(t);
            continue;
        }
        if (ending_) {
            if (t.mono_ms >= deadline_ms_) {
                settle(t, true);
                return *ending_;
            }
            if (!final_sent_) {
                final_sent_ = true;
                publish_status(t);
            }
            if (connected_ && backlog_.empty() && backlog_.in_flight() == 0 && outstanding_ == 0 &&
                !disconnect_sent_) {
                disconnect_sent_ = true;
                mosquitto_disconnect(mosq_);
            }
            if (disconnect_sent_ && !mosquitto_want_write(mosq_)) {
                settle(t, true);
                return *ending_;
            }
        }

        std::array<pollfd, 3> fds{};
        fds[0] = {signals_, POLLIN, 0};
        fds[1] = {ending_ ? -1 : monitor_.out, POLLIN, 0};
        const int sock = mosquitto_socket(mosq_);
        fds[2] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        if (poll(fds.data(), fds.size(), poll_timeout(t)) < 0 && errno != EINTR) {
            die(Exit::error, std::string("poll: ") + std::strerror(errno));
        }
        t = now();
        if ((fds[0].revents & POLLIN) != 0) {
            handle_signals(t);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ending_) {
            read_lines(t);
        }
        if (sock >= 0) {
            int rc = MOSQ_ERR_SUCCESS;
            if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                rc = mosquitto_loop_read(mosq_, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS && (fds[2].revents & POLLOUT) != 0) {
                rc = mosquitto_loop_write(mosq_, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop_misc(mosq_);
            }
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && !fatal_) {
                lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), t);
            } else if (rc == MOSQ_ERR_NO_CONN && (connected_ || connecting_) && !disconnect_sent_) {
                lost("connection closed", t);
            }
        }
        timers(t);
        if (connected_ && mosquitto_want_write(mosq_)) {
            // Send at once what the timers and lines queued: no wait for POLLOUT.
            const int rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), t);
            }
        }
        settle(t, !connected_ || ending_.has_value());
    }
}

std::unique_ptr<bridge::Spool> open_spool(const bridge::Options &options) {
    if (options.spool_max_mb == 0) {
        return nullptr;
    }
    const std::string dir = options.spool_dir.empty()
                                ? bridge::default_spool_dir(std::getenv("STATE_DIRECTORY"),
                                                            std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))
                                : options.spool_dir;
    auto opened = bridge::open_spool(dir, options.reader_name, options.spool_max_mb * bridge::SPOOL_MB);
    if (opened.result == bridge::SpoolOpen::failed) {
        die(Exit::usage, opened.message);
    }
    if (opened.result == bridge::SpoolOpen::moved_aside) {
        say(opened.message);
    }
    return std::move(opened.spool);
}

} // namespace

int main(int argc, char **argv) {
    const auto parsed = bridge::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::cerr << bridge::PROGRAM << ": " << parsed.error << "\n"
                  << "Try '" << bridge::PROGRAM << " --help'." << std::endl;
        return static_cast<int>(Exit::usage);
    }
    const bridge::Options &options = parsed.options;
    if (options.help) {
        std::cout << bridge::usage();
        return 0;
    }
    if (options.version) {
        std::cout << bridge::PROGRAM << " " << bridge::VERSION << "\n";
        return 0;
    }
    const std::string password = options.password_file.empty() ? "" : read_password(options.password_file);

    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int signals = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        die(Exit::error, std::string("signalfd: ") + std::strerror(errno));
    }

    std::unique_ptr<bridge::Spool> spool = open_spool(options);
    mosquitto_lib_init();
    const std::string monitor_path = options.monitor.empty() ? default_monitor() : options.monitor;
    const Monitor monitor = start_monitor(monitor_path, blocked);
    const Exit status = [&] {
        Bridge b(options, password, signals, monitor, std::move(spool));
        return b.run();
    }();
    mosquitto_lib_cleanup();
    return static_cast<int>(status);
}
