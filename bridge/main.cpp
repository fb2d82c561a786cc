// tag-monitor-mqtt: runs the tag monitor as its child and publishes what its
// lines say to an MQTT broker. One thread, one poll loop: the monitor's pipe
// (monitor_child.h), the broker's socket (broker_link.h), signals (through a
// signalfd) and the timers of the core. The core (core.h, outbox.h) decides.
#include "backlog.h"
#include "broker_link.h"
#include "core.h"
#include "bridge_waits.h"
#include "exit_status.h"
#include "monitor_child.h"
#include "options.h"
#include "spool.h"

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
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
constexpr int MONITOR_CONNECT_FAILED = 255; // its status after CONNECT FAILED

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
    Bridge(bridge::Options options, std::unique_ptr<common::BrokerLink> link, int signals,
           bridge::MonitorChild &monitor, std::unique_ptr<bridge::Spool> spool, std::string state_dir)
        : options_(std::move(options)), signals_(signals), monitor_(monitor), state_dir_(std::move(state_dir)),
          run_{run_id(), options_.reader_name},
          start_(now()), presence_(static_cast<std::int64_t>(options_.leave_after_s) * 1000), status_(start_),
          present_expiry_s_(bridge::present_expiry_s(static_cast<std::int64_t>(options_.leave_after_s) * 1000, {})),
          link_holder_(std::move(link)), link_(*link_holder_),
          prefix_(options_.topic_prefix + "/" + options_.reader_name + "/"),
          backlog_(options_.queue, std::move(spool), prefix_, options_.qos) {}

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
    void write_status_file(const std::string &json);
    void reader_changed(const Instant &t, std::uint64_t attempts);
    void publish_present(const Instant &t);
    void set_will();
    int poll_timeout(const Instant &t) const;
    std::string topic(bridge::Topic topic) const { return prefix_ + bridge::topic_name(topic); }
    bridge::Counters counters() const {
        return {backlog_.queued(), backlog_.dropped() + too_large_, link_.refused(), stamps_.last_step_ms()};
    }
    void settle(const Instant &t);
    void take_acknowledged() {
        for (const int mid : link_.take_acknowledged()) {
            // The present set's messages are the link's own, never the backlog's.
            if (present_in_flight_.erase(mid) == 0) {
                backlog_.acknowledged(mid);
            }
        }
    }
    bridge::BrokerState broker_state() const {
        switch (link_.broker_state()) {
        case common::BrokerState::connected:
            return bridge::BrokerState::connected;
        case common::BrokerState::refused:
            return bridge::BrokerState::refused;
        case common::BrokerState::connecting:
            break;
        }
        return bridge::BrokerState::connecting;
    }

    bridge::Stamps stamps_; // first: start_ is stamped by it
    bridge::Options options_;
    int signals_;
    bridge::MonitorChild &monitor_;
    std::string state_dir_; // beside the spool: status.json
    bool said_status_file_ = false;
    bridge::BrokerState broker_said_ = bridge::BrokerState::connecting;
    bridge::RunInfo run_;
    Instant start_;
    bridge::Presence presence_;
    bridge::Status status_;
    std::uint32_t present_expiry_s_;
    std::unique_ptr<common::BrokerLink> link_holder_;
    common::BrokerLink &link_;
    std::string prefix_;
    bridge::Backlog backlog_;
    std::unordered_set<int> present_in_flight_; // message ids of the present set's messages not yet acknowledged
    bool was_connected_ = false;

    std::optional<std::int64_t> status_sent_ms_;
    bool status_pending_ = false; // a connection was made: the status goes after the backlog
    std::uint64_t seq_ = 0;
    std::uint64_t too_large_ = 0; // messages larger than the broker takes
    std::uint64_t steps_said_ = 0; // wall clock steps a status has said

    // The monitor is started again at restart_at_ms_ after it ended.
    std::optional<std::int64_t> restart_at_ms_;
    std::int64_t restart_pause_ms_ = FIRST_RESTART_MS;
    bool said_missed_ = false;
    bool ending_monitor_ = false;     // ended by the bridge after CONNECTION LOST
    bool said_monitor_ended_ = false; // an end of the monitor's own, named once per absence

    std::optional<Exit> ending_; // set once the bridge is on its way out
    std::int64_t deadline_ms_ = 0;
    bool final_sent_ = false;
};

// Every status goes through the outbox, behind the lines before it, so that
// each change is published in order and the retained one is the latest.
void Bridge::publish_status(const Instant &t) {
    std::string json = bridge::status_json(run_, t, status_, counters(), broker_state());
    write_status_file(json);
    backlog_.push(bridge::Topic::status, std::move(json), t.mono_ms);
    status_sent_ms_ = t.mono_ms;
    pump();
}

// The latest status on the box itself, broker or not, for a command there
// to show: replaced whole (a rename), never seen half written.
void Bridge::write_status_file(const std::string &json) {
    const std::string path = state_dir_ + "/" + bridge::STATUS_FILE;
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
void Bridge::reader_changed(const Instant &t, std::uint64_t attempts) {
    const std::string reader = "reader " + options_.reader_name;
    switch (status_.state()) {
    case bridge::State::connected:
        presence_.resume(t);
        restart_pause_ms_ = FIRST_RESTART_MS;
        if (said_missed_) {
            say(reader + " connected again after " + std::to_string(attempts) +
                (attempts == 1 ? " attempt" : " attempts"));
            said_missed_ = false;
        }
        said_monitor_ended_ = false;
        break;
    case bridge::State::lost:
    case bridge::State::connect_failed:
        presence_.hold(t);
        if (!said_missed_) {
            say(reader + (status_.state() == bridge::State::lost ? " lost; connecting again"
                                                                 : " unreachable; trying again"));
            said_missed_ = true;
        }
        break;
    case bridge::State::connecting:
    case bridge::State::ended:
    case bridge::State::offline:
        break;
    }
}

// The last will: "offline", for an end that leaves no time to say so.
void Bridge::set_will() { link_.set_will(topic(bridge::Topic::status), bridge::will_json(run_)); }

void Bridge::line(const Instant &t, std::string_view text) {
    const std::uint64_t seq = ++seq_;
    const bridge::Line parsed = bridge::parse_line(text);
    const std::uint64_t attempts = status_.attempts;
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
    // The monitor would connect again by itself and print nothing for the
    // attempts that fail; ended and started again by the bridge, every
    // attempt is a start, counted in the status.
    if (parsed.kind == bridge::LineKind::connection_lost && !ending_) {
        monitor_.terminate();
        ending_monitor_ = true;
    }
    if (changed) {
        reader_changed(t, attempts);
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
    reader_changed(t, status_.attempts);
    // Ended by the bridge, or CONNECT FAILED (255): the reader's lines say
    // it all. Any other end (an output error, a signal from elsewhere) is
    // the monitor's own news, said once until the reader is back.
    const bool expected = std::exchange(ending_monitor_, false) || ending.exit_status == MONITOR_CONNECT_FAILED;
    if (!expected && !said_monitor_ended_) {
        say("the monitor " + monitor_.path() + " " +
            (ending.exit_status ? "ended with status " + std::to_string(*ending.exit_status)
                                : "was ended by signal " + std::to_string(ending.signal.value_or(0))));
        said_monitor_ended_ = true;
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
            // Everything not yet acknowledged goes to disk before anything else.
            settle(now());
        }
    }
}

void Bridge::pump() {
    const auto send = [this](const bridge::Outgoing &m) {
        int mid = 0;
        const auto result = link_.publish(m.topic, m.payload, m.qos, m.retain, &mid);
        if (result == common::BrokerLink::Publish::too_large) {
            ++too_large_;
            return bridge::Backlog::Handed{true, std::nullopt};
        }
        return bridge::Backlog::Handed{result == common::BrokerLink::Publish::sent, mid};
    };
    while (link_.can_publish() && backlog_.publish_next(send)) {
    }
    take_acknowledged();
}

// The spool's policy: while the broker is away every message goes to disk
// as it is read (one transaction each 50 ms at most); with the broker there,
// only what waits for it more than a second; at the end, everything.
void Bridge::settle(const Instant &t) {
    if (was_connected_ && !link_.connected()) {
        backlog_.connection_lost();
    }
    was_connected_ = link_.connected();
    if (auto failure = backlog_.settle(t.mono_ms, !link_.connected(), ending_.has_value() || link_.fatal())) {
        say(*failure);
    }
}

// The present set's retained messages go straight to the link, never
// queued: when the broker is back they are built afresh from the set as it
// is then. They wait behind the outbox's backlog.
void Bridge::publish_present(const Instant &t) {
    bridge::PresentPages &pages = presence_.pages();
    while (link_.can_publish() && backlog_.empty()) {
        const auto item = pages.next(t);
        if (!item) {
            return;
        }
        const std::string summary = topic(bridge::Topic::present);
        using Publish = common::BrokerLink::Publish;
        Publish result = Publish::not_now;
        int mid = 0;
        switch (item->kind) {
        case bridge::PresentItem::Kind::summary:
            result = link_.publish(summary, bridge::present_summary_json(run_, t, pages), 1, true, &mid,
                                   present_expiry_s_);
            break;
        case bridge::PresentItem::Kind::page:
            result = link_.publish(
                summary + "/" + std::to_string(item->page),
                bridge::present_page_json(run_, t, item->page, pages.page(item->page), presence_.held_since()), 1,
                true, &mid, present_expiry_s_);
            break;
        case bridge::PresentItem::Kind::clear:
            result = link_.publish(summary + "/" + std::to_string(item->page), "", 1, true, &mid);
            break;
        }
        if (result == Publish::not_now) {
            return;
        }
        if (result == Publish::sent) {
            present_in_flight_.insert(mid);
        }
        take_acknowledged();
        // A message larger than the broker takes (a broker set below the
        // documented bound) is counted and goes again at the next refresh;
        // meanwhile a page's older copy is cleared and the summary says the
        // set is incomplete.
        pages.published(*item, t);
        if (result == Publish::too_large) {
            ++too_large_;
            if (item->kind == bridge::PresentItem::Kind::page) {
                pages.too_large(item->page, t);
            }
        }
    }
}

void Bridge::timers(const Instant &t) {
    for (const bridge::Event &event : presence_.expire(t)) {
        backlog_.push(bridge::Topic::events, bridge::event_json(run_, event), t.mono_ms);
    }
    if (link_.take_new_connection()) {
        status_pending_ = true;
        presence_.pages().all_due(t);
    }
    pump();
    publish_present(t);
    // A refusal of the credentials, and its end, is news for status.json;
    // a new connection has its own status below.
    if (const auto broker = broker_state(); broker != broker_said_) {
        broker_said_ = broker;
        if (broker != bridge::BrokerState::connected && !ending_) {
            publish_status(t);
        }
    }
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
    if (backlog_.holding()) {
        wake = std::min(wake, t.mono_ms + bridge::COMMIT_EVERY_MS);
    }
    return static_cast<int>(std::clamp<std::int64_t>(wake - t.mono_ms, 0, POLL_MAX_MS));
}

Exit Bridge::run() {
    publish_status(start_);
    while (true) {
        Instant t = now();
        if (auto fatal = link_.fatal()) {
            monitor_.stop(sink(now()));
            settle(now());
            // No broker to take it: the box's file has the final status.
            status_.offline(now());
            write_status_file(bridge::status_json(run_, now(), status_, counters(), broker_state()));
            return bridge::exit_of(*fatal);
        }
        if (link_.state() == common::BrokerLink::State::waiting && link_.wake_at() <= t.mono_ms) {
            set_will();
            link_.tick(t.mono_ms);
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
        if (stamps_.steps() != steps_said_) { // the wall clock stepped: news for the status
            steps_said_ = stamps_.steps();
            publish_status(t);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            handle_signals(t);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ending_) {
            monitor_.read(sink(t));
        }
        link_.io(fds[2].revents, t.mono_ms);
        take_acknowledged();
        timers(t);
        // Send at once what the timers and lines queued: no wait for POLLOUT.
        link_.flush(t.mono_ms);
        take_acknowledged();
        settle(t);
    }
}

// The spool's folder, which holds status.json too.
std::string state_dir(const bridge::Options &options) {
    return options.spool_dir.empty() ? bridge::default_spool_dir(std::getenv("STATE_DIRECTORY"),
                                                                 std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))
                                     : options.spool_dir;
}

std::unique_ptr<bridge::Spool> open_spool(const bridge::Options &options, const std::string &dir) {
    if (options.spool_max_mb == 0) {
        return nullptr;
    }
    auto opened = bridge::open_spool(dir, options.reader_name, options.spool_max_mb * bridge::SPOOL_MB);
    if (opened.result == bridge::SpoolOpen::failed) {
        bridge::die(Exit::usage, opened.message);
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
    std::string password;
    if (!options.broker.password_file.empty()) {
        auto read = common::read_password(options.broker.password_file);
        if (!read) {
            bridge::die(Exit::usage, read.error().text);
        }
        password = std::move(read).value();
    }
    if (auto checked = common::check_credentials(options.broker, password); !checked) {
        bridge::die(Exit::usage, checked.error().text);
    }
    if (auto checked = common::check_tls_files(options.broker); !checked) {
        bridge::die(Exit::usage, checked.error().text);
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

    const std::string dir = state_dir(options);
    std::unique_ptr<bridge::Spool> spool = open_spool(options, dir);
    mosquitto_lib_init();
    common::Session session;
    session.give_up_refused_ms = bridge::REFUSED_EXIT_MS;
    auto link = common::BrokerLink::open(options.link_options(), password, session, bridge::say);
    if (!link) {
        bridge::say(link.error().text);
        return static_cast<int>(Exit::error);
    }
    bridge::MonitorChild monitor(options.monitor.empty() ? default_monitor() : options.monitor, blocked);
    if (auto error = monitor.start()) {
        bridge::die(Exit::monitor_failed, "cannot start the monitor " + monitor.path() + ": " + *error);
    }
    const Exit status = [&] {
        Bridge b(options, std::move(link).value(), signals, monitor, std::move(spool), dir);
        return b.run();
    }();
    mosquitto_lib_cleanup();
    return static_cast<int>(status);
}
