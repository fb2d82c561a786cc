// tag-monitor-mqtt: runs the tag monitor as its child and publishes what its
// lines say to an MQTT broker. One thread, one poll loop: the monitor's pipe
// (monitor_child.h), the broker's socket (broker_link.h), signals (through a
// signalfd) and the timers of the core. The core (core.h, outbox.h) decides.
#include "broker_link.h"
#include "core.h"
#include "exit_status.h"
#include "input_files.h"
#include "monitor_child.h"
#include "options.h"
#include "outbox.h"

#include <mosquitto.h>

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using bridge::Exit;
using bridge::Instant;
using bridge::say;

constexpr std::int64_t STATUS_EVERY_MS = 10'000;
constexpr std::int64_t FLUSH_MS = 5'000; // at the end, for what is still to be acknowledged
constexpr int POLL_MAX_MS = 1'000;       // libmosquitto's keepalive wants a call now and then
constexpr int RUN_ID_BYTES = 8;

constexpr std::int64_t DISCONNECT_MS = 1'000;  // after FLUSH_MS, for the DISCONNECT itself
constexpr std::int64_t FIRST_RESTART_MS = 1'000; // the monitor's, doubling: as its own reconnects
constexpr std::int64_t MAX_RESTART_MS = 30'000;

std::int64_t ms_of(const timespec &t) { return t.tv_sec * 1000 + t.tv_nsec / 1'000'000; }

std::string run_id() {
    std::array<unsigned char, RUN_ID_BYTES> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        bridge::die(Exit::error, std::string("getrandom: ") + std::strerror(errno));
    }
    std::string id;
    for (unsigned char b : bytes) {
        constexpr const char *DIGITS = "0123456789abcdef";
        id += DIGITS[b >> 4];
        id += DIGITS[b & 15];
    }
    return id;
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

class Bridge {
  public:
    Bridge(bridge::Options options, const std::string &password, int signals, bridge::MonitorChild &monitor)
        : options_(std::move(options)), signals_(signals), monitor_(monitor), run_{run_id(), options_.reader_name},
          start_(now()), presence_(static_cast<std::int64_t>(options_.leave_after_s) * 1000), status_(start_),
          present_expiry_s_(bridge::present_expiry_s(static_cast<std::int64_t>(options_.leave_after_s) * 1000, {})),
          outbox_(options_.queue), link_(options_, password),
          prefix_(options_.topic_prefix + "/" + options_.reader_name + "/") {}

    Exit run();

  private:
    // One reading of both clocks: the stamp of an event.
    Instant now() {
        timespec wall{};
        timespec mono{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        return stamps_.at(ms_of(wall), ms_of(mono));
    }
    void restart_monitor(const Instant &t);
    void end(const Instant &t, Exit status);
    void line(const Instant &t, std::string_view text);
    bridge::LineAssembler::Sink sink(const Instant &t) {
        return [this, t](std::string_view text) { line(t, text); };
    }
    void handle_signals(const Instant &t);
    void monitor_ended(const Instant &t, int wait_status);
    void timers(const Instant &t);
    void pump();
    void publish_status(const Instant &t);
    void publish_present(const Instant &t);
    void set_will();
    int poll_timeout(const Instant &t) const;
    std::string topic(bridge::Topic topic) const { return prefix_ + bridge::topic_name(topic); }
    bridge::Counters counters() const {
        return {outbox_.size(), outbox_.dropped() + too_large_, link_.refused(), stamps_.last_step_ms()};
    }

    bridge::Stamps stamps_; // first: start_ is stamped by it
    bridge::Options options_;
    int signals_;
    bridge::MonitorChild &monitor_;
    bridge::RunInfo run_;
    Instant start_;
    bridge::Presence presence_;
    bridge::Status status_;
    std::uint32_t present_expiry_s_;
    bridge::Outbox outbox_;
    bridge::BrokerLink link_;
    std::string prefix_;

    std::optional<std::int64_t> status_sent_ms_;
    bool status_pending_ = false; // a connection was made: the status goes after the backlog
    std::uint64_t seq_ = 0;
    std::uint64_t too_large_ = 0; // messages larger than the broker takes

    // The monitor is started again at restart_at_ms_ after it ended.
    std::optional<std::int64_t> restart_at_ms_;
    std::int64_t restart_pause_ms_ = FIRST_RESTART_MS;
    bool said_missed_ = false;

    std::optional<Exit> ending_; // set once the bridge is on its way out
    std::int64_t deadline_ms_ = 0;
    bool final_sent_ = false;
};

// Every status goes through the outbox, behind the lines before it, so that
// each change is published in order and the retained one is the latest.
void Bridge::publish_status(const Instant &t) {
    outbox_.push({bridge::Topic::status, bridge::status_json(run_, t, status_, counters())});
    status_sent_ms_ = t.mono_ms;
    pump();
}

// The last will: "offline", for an end that leaves no time to say so.
void Bridge::set_will() { link_.set_will(topic(bridge::Topic::status), bridge::will_json(run_)); }

void Bridge::line(const Instant &t, std::string_view text) {
    const std::uint64_t seq = ++seq_;
    const bridge::Line parsed = bridge::parse_line(text);
    const bool changed = status_.line(t, parsed);
    if (parsed.kind == bridge::LineKind::sighting) {
        outbox_.push({bridge::Topic::sightings, bridge::sighting_json(run_, seq, t.wall_ms, parsed.sighting)});
        if (auto event = presence_.sighted(t, seq, parsed.sighting)) {
            outbox_.push({bridge::Topic::events, bridge::event_json(run_, *event)});
        }
    } else {
        outbox_.push({bridge::Topic::frames, bridge::frame_json(run_, seq, t.wall_ms, text)});
    }
    if (changed) {
        if (status_.state() == bridge::State::connected && said_missed_) {
            say("the reader " + options_.reader_name + " is connected again");
            said_missed_ = false;
        }
        if (status_.state() == bridge::State::connected) {
            restart_pause_ms_ = FIRST_RESTART_MS;
        }
        publish_status(t);
    }
}

void Bridge::monitor_ended(const Instant &t, int wait_status) {
    monitor_.drain(sink(t));
    bridge::Ending ending;
    if (WIFEXITED(wait_status)) {
        ending.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        ending.signal = WTERMSIG(wait_status);
    }
    if (ending_) {
        return;
    }
    const bool changed = status_.missed(t);
    if (!said_missed_) {
        // Once, until the reader is connected again: a reader away for hours
        // must not fill the journal.
        say("the reader " + options_.reader_name + " is " +
            (status_.state() == bridge::State::lost ? "lost" : "not reachable") + " (the monitor " +
            (ending.exit_status ? "ended with status " + std::to_string(*ending.exit_status)
                                : "was ended by signal " + std::to_string(ending.signal.value_or(0))) +
            "); starting it again after 1 s, the pause doubling up to 30 s");
        said_missed_ = true;
    }
    restart_at_ms_ = t.mono_ms + restart_pause_ms_;
    restart_pause_ms_ = std::min(restart_pause_ms_ * 2, MAX_RESTART_MS);
    if (changed) {
        publish_status(t);
    }
}

void Bridge::restart_monitor(const Instant &t) {
    restart_at_ms_.reset();
    if (auto error = monitor_.start()) {
        say("cannot start the monitor " + monitor_.path() + ": " + *error);
        status_.ended(t, {});
        end(t, Exit::monitor_failed);
        return;
    }
    status_.attempted();
    publish_status(t);
}

void Bridge::end(const Instant &t, Exit status) {
    ending_ = status;
    deadline_ms_ = t.mono_ms + FLUSH_MS;
}

void Bridge::handle_signals(const Instant &t) {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            if (auto wait_status = monitor_.reap()) {
                monitor_ended(t, *wait_status);
            }
        } else if (!ending_) { // SIGTERM, SIGINT
            monitor_.stop(sink(now()));
            status_.offline(now());
            end(t, Exit::stopped);
        }
    }
}

void Bridge::pump() {
    while (link_.can_publish() && !outbox_.empty()) {
        const bridge::Message &message = outbox_.front();
        const bool sighting_like = message.topic == bridge::Topic::sightings || message.topic == bridge::Topic::frames;
        const auto result = link_.publish(topic(message.topic), message.payload, sighting_like ? options_.qos : 1,
                                          message.topic == bridge::Topic::status);
        if (result == bridge::BrokerLink::Publish::not_now) {
            break;
        }
        if (result == bridge::BrokerLink::Publish::too_large) {
            ++too_large_;
        }
        outbox_.pop();
    }
}

// The present set's retained messages go straight to the link, never
// queued: when the broker is back they are built afresh from the set as it
// is then. They wait behind the outbox's backlog.
void Bridge::publish_present(const Instant &t) {
    bridge::PresentPages &pages = presence_.pages();
    while (link_.can_publish() && outbox_.empty()) {
        const auto item = pages.next(t);
        if (!item) {
            return;
        }
        const std::string summary = topic(bridge::Topic::present);
        using Publish = bridge::BrokerLink::Publish;
        Publish result = Publish::not_now;
        switch (item->kind) {
        case bridge::PresentItem::Kind::summary:
            result = link_.publish(summary, bridge::present_summary_json(run_, t, pages), 1, true, present_expiry_s_);
            break;
        case bridge::PresentItem::Kind::page:
            result = link_.publish(summary + "/" + std::to_string(item->page),
                                   bridge::present_page_json(run_, t, item->page, pages.page(item->page)), 1, true,
                                   present_expiry_s_);
            break;
        case bridge::PresentItem::Kind::clear:
            result = link_.publish(summary + "/" + std::to_string(item->page), "", 1, true);
            break;
        }
        if (result == Publish::not_now) {
            return;
        }
        // A message larger than the broker takes (a broker set below the
        // documented bound) is counted and goes again at the next refresh.
        if (result == Publish::too_large) {
            ++too_large_;
        }
        pages.published(*item, t);
    }
}

void Bridge::timers(const Instant &t) {
    for (const bridge::Event &event : presence_.expire(t)) {
        outbox_.push({bridge::Topic::events, bridge::event_json(run_, event)});
    }
    if (link_.take_new_connection()) {
        status_pending_ = true;
        presence_.pages().all_due(t);
    }
    pump();
    publish_present(t);
    // On each connection and every 10 s; a heartbeat while the broker is
    // away would only fill the queue.
    if (link_.connected() && !ending_ &&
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
    if (link_.connected()) {
        if (auto present = presence_.pages().due_at()) {
            wake = std::min(wake, *present);
        }
    } else if (auto attempt = link_.wake_at()) {
        wake = std::min(wake, *attempt);
    }
    if (ending_) {
        wake = std::min(wake, deadline_ms_);
    } else if (restart_at_ms_) {
        wake = std::min(wake, *restart_at_ms_);
    }
    return static_cast<int>(std::clamp<std::int64_t>(wake - t.mono_ms, 0, POLL_MAX_MS));
}

Exit Bridge::run() {
    publish_status(start_);
    while (true) {
        Instant t = now();
        if (auto fatal = link_.fatal()) {
            monitor_.stop(sink(now()));
            return *fatal;
        }
        if (link_.state() == bridge::BrokerLink::State::waiting && link_.wake_at() <= t.mono_ms) {
            set_will();
            link_.tick(t);
            continue;
        }
        if (!ending_ && restart_at_ms_ && t.mono_ms >= *restart_at_ms_) {
            restart_monitor(t);
        }
        if (ending_) {
            if (!final_sent_) {
                final_sent_ = true;
                publish_status(t);
            }
            const bool out_of_time = t.mono_ms >= deadline_ms_;
            if (link_.connected() && ((outbox_.empty() && link_.settled()) || out_of_time)) {
                // Always a DISCONNECT when connected, at every QoS, so that
                // the broker does not publish the will over the final status.
                link_.disconnect();
            }
            if (link_.disconnected() || t.mono_ms >= deadline_ms_ + DISCONNECT_MS ||
                (out_of_time && link_.state() != bridge::BrokerLink::State::disconnecting)) {
                if (const std::size_t left = outbox_.size() + link_.in_flight(); left > 0) {
                    say(std::to_string(left) + " messages not acknowledged by the broker are lost");
                }
                return *ending_;
            }
        }

        std::array<pollfd, 3> fds{};
        fds[0] = {signals_, POLLIN, 0};
        fds[1] = {ending_ ? -1 : monitor_.out(), POLLIN, 0};
        const int sock = link_.socket();
        fds[2] = {sock, static_cast<short>(POLLIN | (link_.want_write() ? POLLOUT : 0)), 0};
        if (poll(fds.data(), fds.size(), poll_timeout(t)) < 0 && errno != EINTR) {
            bridge::die(Exit::error, std::string("poll: ") + std::strerror(errno));
        }
        t = now();
        if ((fds[0].revents & POLLIN) != 0) {
            handle_signals(t);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ending_) {
            monitor_.read(sink(t));
        }
        link_.io(fds[2].revents, t);
        timers(t);
        // Send at once what the timers and lines queued: no wait for POLLOUT.
        link_.flush(t);
    }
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
    std::string password;
    if (!options.password_file.empty()) {
        auto read = bridge::read_password(options.password_file);
        if (auto *error = std::get_if<bridge::InputError>(&read)) {
            bridge::die(Exit::usage, error->message);
        }
        password = std::get<std::string>(read);
    }
    if (auto error = bridge::check_tls_files(options)) {
        bridge::die(Exit::usage, error->message);
    }

    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int signals = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        bridge::die(Exit::error, std::string("signalfd: ") + std::strerror(errno));
    }

    mosquitto_lib_init();
    bridge::MonitorChild monitor(options.monitor.empty() ? default_monitor() : options.monitor, blocked);
    if (auto error = monitor.start()) {
        bridge::die(Exit::monitor_failed, "cannot start the monitor " + monitor.path() + ": " + *error);
    }
    const Exit status = [&] {
        Bridge b(options, password, signals, monitor);
        return b.run();
    }();
    mosquitto_lib_cleanup();
    return static_cast<int>(status);
}
