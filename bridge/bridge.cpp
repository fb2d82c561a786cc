#include "bridge.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace bridge {

namespace {

constexpr std::int64_t STATUS_EVERY_MS = 10'000;
constexpr std::int64_t FLUSH_MS = 5'000; // at the end, for what is still to be acknowledged
constexpr int WAIT_MAX_MS = 1'000;       // libmosquitto's keepalive wants a call now and then

constexpr std::int64_t DISCONNECT_MS = 1'000;    // after FLUSH_MS, for the DISCONNECT itself
constexpr std::int64_t FIRST_RESTART_MS = 1'000; // the monitor's, doubling: as its own reconnects
constexpr std::int64_t MAX_RESTART_MS = 30'000;
constexpr int MONITOR_CONNECT_FAILED = 255; // its status after CONNECT FAILED
constexpr int RUN_ID_BYTES = 8;

} // namespace

common::Result<std::string> new_run_id() {
    std::array<unsigned char, RUN_ID_BYTES> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return common::Error{std::string("getrandom: ") + std::strerror(errno)};
    }
    std::string id;
    for (unsigned char b : bytes) {
        constexpr const char *DIGITS = "0123456789abcdef";
        id += DIGITS[b >> 4];
        id += DIGITS[b & 15];
    }
    return id;
}

std::string state_dir(const Options &options) {
    return options.spool_dir.empty()
               ? default_spool_dir(std::getenv("STATE_DIRECTORY"), std::getenv("XDG_STATE_HOME"),
                                   std::getenv("HOME"))
               : options.spool_dir;
}

common::Result<std::unique_ptr<Spool>> open_spool(const Options &options, const std::string &dir) {
    if (options.spool_max_mb == 0) {
        return std::unique_ptr<Spool>();
    }
    auto opened = open_spool(dir, options.reader_name, options.spool_max_mb * SPOOL_MB);
    if (opened.result == SpoolOpen::failed) {
        return common::Error{opened.message};
    }
    if (opened.result == SpoolOpen::moved_aside) {
        say(opened.message);
    }
    return std::move(opened.spool);
}

Sender::Publish LinkSender::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                                    int &mid, std::uint32_t expiry_s) {
    switch (link_.publish(topic, payload, qos, retain, &mid, expiry_s)) {
    case common::BrokerLink::Publish::sent:
        return Publish::sent;
    case common::BrokerLink::Publish::too_large:
        return Publish::too_large;
    case common::BrokerLink::Publish::not_now:
        break;
    }
    return Publish::not_now;
}

Bridge::Bridge(Options options, std::unique_ptr<common::BrokerLink> link, MonitorChild &monitor,
               std::unique_ptr<Spool> spool,
               std::string state_dir, std::string run_id)
    : options_(std::move(options)), monitor_(monitor), state_dir_(std::move(state_dir)),
      run_{std::move(run_id), options_.reader_name}, start_(now()), woke_(start_),
      presence_(static_cast<std::int64_t>(options_.leave_after_s) * 1000), status_(start_),
      link_holder_(std::move(link)), link_(*link_holder_), sender_(link_), prefix_(options_.topic_prefix + "/" + options_.reader_name + "/"),
      backlog_(options_.queue, std::move(spool), prefix_, options_.qos),
      publisher_(sender_, backlog_, prefix_,
                 present_expiry_s(static_cast<std::int64_t>(options_.leave_after_s) * 1000, {})),
      restart_pause_ms_(FIRST_RESTART_MS) {
    publish_status(start_);
}

// Every status goes through the backlog, behind the lines before it, so that
// each change is published in order and the retained one is the latest.
void Bridge::publish_status(const common::Instant &t) {
    std::string json = status_json(run_, t, status_, counters(), link_.broker_state());
    write_status_file(json);
    backlog_.push(Topic::status, std::move(json), t.mono_ms);
    status_sent_ms_ = t.mono_ms;
    publisher_.pump();
}

// The latest status on the box itself, broker or not, for a command there
// to show: replaced whole (a rename), never seen half written.
void Bridge::write_status_file(const std::string &json) {
    const std::string path = state_dir_ + "/" + STATUS_FILE;
    const std::string temporary = path + ".new";
    std::error_code error;
    std::filesystem::create_directories(state_dir_, error);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << json << '\n';
        out.close();
        written = !out.fail();
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
    }
    if (!written && !said_status_file_) {
        say("cannot write the status file " + path + ": " + std::strerror(errno) + "; going on without it");
        said_status_file_ = true;
    }
}

// Once when the reader is first missed, once when it is back: a reader
// away for hours must not fill the journal. Its tags stay meanwhile.
void Bridge::reader_changed(const common::Instant &t, std::uint64_t attempts) {
    const std::string reader = "reader " + options_.reader_name;
    switch (status_.state()) {
    case State::connected:
        presence_.resume(t);
        restart_pause_ms_ = FIRST_RESTART_MS;
        if (said_missed_) {
            say(reader + " connected again after " + std::to_string(attempts) +
                (attempts == 1 ? " attempt" : " attempts"));
            said_missed_ = false;
        }
        said_monitor_ended_ = false;
        break;
    case State::lost:
    case State::connect_failed:
        presence_.hold(t);
        if (!said_missed_) {
            say(reader + (status_.state() == State::lost ? " lost; connecting again" : " unreachable; trying again"));
            said_missed_ = true;
        }
        break;
    case State::connecting:
    case State::ended:
    case State::offline:
        break;
    }
}

// The last will: "offline", for an end that leaves no time to say so.
void Bridge::set_will() { link_.set_will(prefix_ + topic_name(Topic::status), will_json(run_)); }

void Bridge::lines(const common::Instant &t, const std::vector<std::string> &texts) {
    for (const std::string &text : texts) {
        line(t, text);
    }
}

void Bridge::line(const common::Instant &t, std::string_view text) {
    const std::uint64_t seq = ++seq_;
    const Line parsed = parse_line(text);
    const std::uint64_t attempts = status_.attempts;
    const bool changed = status_.line(t, parsed);
    if (parsed.kind == LineKind::sighting) {
        backlog_.push(Topic::sightings, sighting_json(run_, seq, t.wall_ms, parsed.sighting), t.mono_ms);
        if (auto event = presence_.sighted(t, seq, parsed.sighting)) {
            backlog_.push(Topic::events, event_json(run_, *event), t.mono_ms);
        }
    } else {
        backlog_.push(Topic::frames, frame_json(run_, seq, t.wall_ms, text), t.mono_ms);
    }
    // The monitor would connect again by itself and print nothing for the
    // attempts that fail; ended and started again by the bridge, every
    // attempt is a start, counted in the status.
    if (parsed.kind == LineKind::connection_lost && phase_ == Phase::running) {
        monitor_.terminate();
        child_ = Child::stopping;
    }
    if (changed) {
        reader_changed(t, attempts);
        publish_status(t);
    }
}

void Bridge::monitor_ended(const common::Instant &t, int wait_status) {
    read_.clear();
    monitor_.drain(read_);
    lines(t, read_);
    Ending ending;
    if (WIFEXITED(wait_status)) {
        ending.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        ending.signal = WTERMSIG(wait_status);
    }
    if (phase_ != Phase::running) {
        return;
    }
    const bool changed = status_.missed(t);
    reader_changed(t, status_.attempts);
    // Ended by the bridge, or CONNECT FAILED (255): the reader's lines say
    // it all. Any other end (an output error, a signal from elsewhere) is
    // the monitor's own news, said once until the reader is back.
    const bool expected = child_ == Child::stopping || ending.exit_status == MONITOR_CONNECT_FAILED;
    if (!expected && !said_monitor_ended_) {
        say("the monitor " + monitor_.path() + " " +
            (ending.exit_status ? "ended with status " + std::to_string(*ending.exit_status)
                                : "was ended by signal " + std::to_string(ending.signal.value_or(0))));
        said_monitor_ended_ = true;
    }
    child_ = Child::restart_due;
    restart_at_ms_ = t.mono_ms + restart_pause_ms_;
    restart_pause_ms_ = std::min(restart_pause_ms_ * 2, MAX_RESTART_MS);
    if (changed) {
        publish_status(t);
    }
}

void Bridge::restart_monitor(const common::Instant &t) {
    child_ = Child::running;
    if (auto error = monitor_.start()) {
        say("cannot start the monitor " + monitor_.path() + ": " + *error);
        status_.ended(t, {});
        end(t, Exit::monitor_failed);
        return;
    }
    status_.attempted();
    publish_status(t);
}

void Bridge::end(const common::Instant &t, Exit status) {
    phase_ = Phase::ending;
    exit_ = status;
    deadline_ms_ = t.mono_ms + FLUSH_MS;
}

void Bridge::signalled(const common::Instant &t, int signal) {
    if (signal == SIGCHLD) {
        if (auto wait_status = monitor_.reap()) {
            monitor_ended(t, *wait_status);
        }
    } else if (phase_ == Phase::running) { // SIGTERM, SIGINT
        const common::Instant stopped = now();
        read_.clear();
        monitor_.stop(read_);
        lines(stopped, read_);
        status_.offline(now());
        end(t, Exit::stopped);
        // Everything not yet acknowledged goes to disk before anything else.
        settle(now());
    }
}

void Bridge::route_acknowledged() {
    if (auto acknowledged = link_.take_acknowledged(); !acknowledged.empty()) {
        publisher_.acknowledged(acknowledged);
    }
}

// The spool's policy: while the broker is away every message goes to disk
// as it is read (one transaction each 50 ms at most); with the broker there,
// only what waits for it more than a second; at the end, everything.
void Bridge::settle(const common::Instant &t) {
    route_acknowledged();
    if (was_connected_ && !link_.connected()) {
        backlog_.connection_lost();
    }
    was_connected_ = link_.connected();
    if (auto failure =
            backlog_.settle(t.mono_ms, !link_.connected(), phase_ != Phase::running || link_.fatal().has_value())) {
        say(*failure);
    }
}

void Bridge::timers(const common::Instant &t) {
    for (const Event &event : presence_.expire(t)) {
        backlog_.push(Topic::events, event_json(run_, event), t.mono_ms);
    }
    if (link_.take_new_connection()) {
        status_pending_ = true;
        presence_.pages().all_due(t);
    }
    publisher_.pump();
    publisher_.publish_present(t, run_, presence_);
    // A refusal of the credentials, and its end, is news for status.json;
    // a new connection has its own status below.
    if (const auto broker = link_.broker_state(); broker != broker_said_) {
        broker_said_ = broker;
        if (broker != BrokerState::connected && phase_ == Phase::running) {
            publish_status(t);
        }
    }
    // On each connection and every 10 s; a heartbeat while the broker is
    // away would only fill the queue.
    if (link_.connected() && phase_ == Phase::running &&
        (status_pending_ || !status_sent_ms_ || t.mono_ms - *status_sent_ms_ >= STATUS_EVERY_MS)) {
        status_pending_ = false;
        publish_status(t);
    }
}

Bridge::Wait Bridge::wait() const {
    const common::Instant &t = woke_;
    std::int64_t wake = t.mono_ms + WAIT_MAX_MS;
    if (auto departure = presence_.next_departure()) {
        wake = std::min(wake, *departure);
    }
    if (link_.connected()) {
        if (auto present = presence_.pages().due_at()) {
            wake = std::min(wake, *present);
        }
    } else if (auto attempt = link_.wake_at()) {
        wake = std::min(wake, *attempt);
    }
    if (phase_ != Phase::running) {
        wake = std::min(wake, deadline_ms_);
    } else if (child_ == Child::restart_due) {
        wake = std::min(wake, restart_at_ms_);
    }
    if (backlog_.holding()) {
        wake = std::min(wake, t.mono_ms + COMMIT_EVERY_MS);
    }
    return {phase_ == Phase::running ? monitor_.out() : -1, link_.socket(), link_.want_write(),
            static_cast<int>(std::clamp<std::int64_t>(wake - t.mono_ms, 0, WAIT_MAX_MS))};
}

std::optional<Exit> Bridge::before_wait() {
    while (true) {
        const common::Instant t = now();
        woke_ = t;
        if (auto fatal = link_.fatal()) {
            const common::Instant stopped = now();
            read_.clear();
            monitor_.stop(read_);
            lines(stopped, read_);
            settle(now());
            // No broker to take it: the box's file has the final status.
            status_.offline(now());
            write_status_file(status_json(run_, now(), status_, counters(), link_.broker_state()));
            return exit_of(*fatal);
        }
        if (link_.state() == common::BrokerLink::State::waiting && link_.wake_at() <= t.mono_ms) {
            set_will();
            link_.tick(t.mono_ms);
            continue;
        }
        if (phase_ == Phase::running && child_ == Child::restart_due && t.mono_ms >= restart_at_ms_) {
            restart_monitor(t);
        }
        if (phase_ == Phase::ending) {
            phase_ = Phase::flushing;
            publish_status(t);
        }
        if (phase_ == Phase::flushing) {
            const bool out_of_time = t.mono_ms >= deadline_ms_;
            if (link_.connected() && ((backlog_.empty() && link_.settled()) || out_of_time)) {
                // Always a DISCONNECT when connected, at every QoS, so that
                // the broker does not publish the will over the final status.
                link_.disconnect();
            }
            if (link_.disconnected() || t.mono_ms >= deadline_ms_ + DISCONNECT_MS ||
                (out_of_time && link_.state() != common::BrokerLink::State::disconnecting)) {
                settle(t);
                if (const std::uint64_t left = backlog_.unsaved(); left > 0) {
                    say(std::to_string(left) + (left == 1 ? " message" : " messages") +
                        " not acknowledged by the broker " + (left == 1 ? "is" : "are") + " lost");
                }
                return exit_;
            }
        }
        return std::nullopt;
    }
}

void Bridge::woke(const std::vector<int> &signals, short monitor_revents, short socket_revents) {
    const common::Instant t = now();
    if (stamps_.steps() != steps_said_) { // the wall clock stepped: news for the status
        steps_said_ = stamps_.steps();
        publish_status(t);
    }
    for (const int signal : signals) {
        signalled(t, signal);
    }
    if ((monitor_revents & (POLLIN | POLLHUP | POLLERR)) != 0 && phase_ == Phase::running) {
        read_.clear();
        monitor_.read(read_);
        lines(t, read_);
    }
    link_.io(socket_revents, t.mono_ms);
    route_acknowledged();
    timers(t);
    // Send at once what the timers and lines queued: no wait for POLLOUT.
    link_.flush(t.mono_ms);
    route_acknowledged();
    settle(t);
}

} // namespace bridge
