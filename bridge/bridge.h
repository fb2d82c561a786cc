// The bridge's run: takes each line the monitor printed and walks it forward
// through the rooms (line.h → reader_status.h / presence.h → messages.h →
// backlog.h → publisher.h → the broker link), restarts the monitor when it
// ends, keeps status.json, and ends in order: the final status, what is
// left for the broker until FLUSH_MS, a DISCONNECT. It knows the monitor
// child and the link as handles it drives; it knows no signal descriptor and
// no poll: main waits for it and hands it what came (signals, the monitor's
// pipe, the broker's socket). It decides the exit status of a run and
// returns it; main exits with it.
#pragma once

#include "backlog.h"
#include "broker_link.h"
#include "exit_status.h"
#include "messages.h"
#include "monitor_child.h"
#include "options.h"
#include "presence.h"
#include "publisher.h"
#include "reader_status.h"
#include "result.h"
#include "spool.h"
#include "stamps.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// A run's id: 16 hex digits from the kernel's random source.
common::Result<std::string> new_run_id();
// The spool's folder, which holds status.json too: --spool-dir, or the
// environment's state directory.
std::string state_dir(const Options &options);
// The reader's spool in dir as the options say: null for none (a size of
// 0). A bad file moved aside is said, and not an error.
common::Result<std::unique_ptr<Spool>> open_spool(const Options &options, const std::string &dir);

// The link as the publisher sees it.
class LinkSender final : public Sender {
  public:
    explicit LinkSender(common::BrokerLink &link) : link_(link) {}
    bool can_publish() const override { return link_.can_publish(); }
    Publish publish(const std::string &topic, const std::string &payload, int qos, bool retain, int &mid,
                    std::uint32_t expiry_s) override;

  private:
    common::BrokerLink &link_;
};

class Bridge {
  public:
    Bridge(Options options, std::unique_ptr<common::BrokerLink> link, MonitorChild &monitor,
           std::unique_ptr<Spool> spool, std::string state_dir, std::string run_id);

    // Before each wait: the work that needs no descriptor (connection
    // attempts, the monitor's restart, the end's steps). The exit status
    // once the run is over.
    std::optional<Exit> before_wait();
    // What to wait for, and how long at most, from the moment before_wait
    // took.
    struct Wait {
        int monitor = -1; // -1: not now
        int socket = -1;
        bool socket_write = false;
        int timeout_ms = 0;
    };
    Wait wait() const;
    // After the wait: the signals that came (SIGCHLD, SIGTERM, SIGINT), and
    // the poll results of the monitor's pipe and the broker's socket.
    void woke(const std::vector<int> &signals, short monitor_revents, short socket_revents);

  private:
    // The bridge's own course: running; ending (the exit decided, the final
    // status still to queue); flushing (what is left goes to the broker
    // until deadline_ms_, then the DISCONNECT; the run is over once the
    // link is disconnected or the DISCONNECT's own time is up).
    enum class Phase { running, ending, flushing };
    // The monitor child's: running; stopping (ended by the bridge after
    // CONNECTION LOST, its end is expected); restart_due at restart_at_ms_.
    enum class Child { running, stopping, restart_due };

    common::Instant now() { return common::read(stamps_); }
    void lines(const common::Instant &t, const std::vector<std::string> &texts);
    void line(const common::Instant &t, std::string_view text);
    void signalled(const common::Instant &t, int signal);
    void monitor_ended(const common::Instant &t, int wait_status);
    void restart_monitor(const common::Instant &t);
    void end(const common::Instant &t, Exit status);
    void timers(const common::Instant &t);
    void publish_status(const common::Instant &t);
    void write_status_file(const std::string &json);
    void reader_changed(const common::Instant &t, std::uint64_t attempts);
    void set_will();
    void route_acknowledged();
    void settle(const common::Instant &t);
    Counters counters() const {
        return {backlog_.queued(), backlog_.dropped() + publisher_.too_large(), link_.refused(),
                stamps_.last_step_ms()};
    }

    common::Stamps stamps_; // first: start_ is stamped by it
    Options options_;
    MonitorChild &monitor_;
    std::string state_dir_; // beside the spool: status.json
    // Said once: a box whose state folder cannot be written goes on without the file.
    bool said_status_file_ = false;
    BrokerState broker_said_ = BrokerState::connecting;
    RunInfo run_;
    common::Instant start_;
    common::Instant woke_; // the moment of the last before_wait, for wait()
    Presence presence_;
    Status status_;
    std::unique_ptr<common::BrokerLink> link_holder_;
    common::BrokerLink &link_;
    LinkSender sender_;
    std::string prefix_;
    Backlog backlog_;
    Publisher publisher_;
    // The link's connection as the last settle saw it: a loss is news for the backlog.
    bool was_connected_ = false;
    std::vector<std::string> read_; // the monitor's lines of one read, reused

    std::optional<std::int64_t> status_sent_ms_;
    bool status_pending_ = false; // a connection was made: the status goes after the backlog
    std::uint64_t seq_ = 0;
    std::uint64_t steps_said_ = 0; // wall clock steps a status has said

    Child child_ = Child::running;
    std::int64_t restart_at_ms_ = 0;
    std::int64_t restart_pause_ms_;
    // The journal's two facts about an absence, each said once: the reader
    // missed (until it is back), and an end of the monitor's own.
    bool said_missed_ = false;
    bool said_monitor_ended_ = false;

    Phase phase_ = Phase::running;
    Exit exit_ = Exit::stopped; // once phase_ is not running
    std::int64_t deadline_ms_ = 0;
};

} // namespace bridge
