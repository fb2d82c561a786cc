// The service's run: what comes from the broker goes through the core
// (site.h), whose decisions are collected into batches and committed to the
// store, at most every BATCH_MS or BATCH_STAYS stays, each stay once (its
// latest version); the site's events of a batch are kept in the store with
// it and published only once it is committed, so that an event published
// is an event kept, and forgotten by the store once the broker has them,
// so that one decided before a crash is published after it.
// It publishes the retained site status on change and every STATUS_MS,
// deletes what the store keeps beyond --keep-days a small batch at a time
// between ingest, and ends in order: what was taken committed, an offline
// status, a DISCONNECT that keeps the session.
//
// The site's questions through the broker (site_query.h) wait in a queue of
// at most QUERY_QUEUE (beyond it they are answered busy at once) and are
// answered between batches, for at most QUERY_SHARE_MS of every
// QUERY_WINDOW_MS: a flood of questions slows the answers, not ingest.
// (libmosquitto reads one QoS 0 packet a call: answered at once, each
// question would take a turn with each message of ingest.)
//
// A store that refuses for want of room pauses ingest: the session's socket
// is not read (the broker keeps its queue; sightings meanwhile are lost, as
// best effort allows), the batch is kept and
// committed again every RETRY_MS, and ingest goes on once it is written.
// Any other store error ends the run with Exit::store.
//
// main polls and hands over what came; the run decides its exit status.
#pragma once

#include "edge.h"
#include "site.h"
#include "site_messages.h"
#include "store.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace inventory {

enum class Exit { stopped = 0, error = 1, usage = 2, store = 3, nothing = 4 };

inline constexpr std::int64_t BATCH_MS = 100;
inline constexpr std::size_t BATCH_STAYS = 1000;
inline constexpr std::int64_t EVENTS_BATCH_MS = 20;
// A stay whose only change is a sighting's count and strongest RSSI is
// written at most this often (or sooner when this many wait): at thousands of
// sightings a second nearly every sighting changes a stay, and writing each
// within BATCH_MS made the store most of the program's work. Arrivals,
// moves and ends still go within BATCH_MS; SIGTERM writes all.
inline constexpr std::int64_t COUNTS_MS = 5'000;
inline constexpr std::size_t COUNTS_STAYS = 20'000;
inline constexpr std::int64_t STATUS_MS = 10'000;
inline constexpr std::int64_t STATUS_CHECK_MS = 1'000;
inline constexpr std::int64_t RETENTION_MS = 60'000;
inline constexpr std::size_t RETENTION_BATCH = 1000;
inline constexpr std::int64_t RETRY_MS = 1000;
inline constexpr std::int64_t RETRY_MAX_MS = 30'000;
// How long the end waits for the last events and the offline status to be
// acknowledged before it disconnects.
inline constexpr std::int64_t FLUSH_MS = 3000;
inline constexpr std::int64_t FLUSH_POLL_MS = 50;
inline constexpr std::int64_t DAY_MS = 86'400'000;
inline constexpr std::size_t QUERY_QUEUE = 64;
inline constexpr std::int64_t QUERY_WINDOW_MS = 1000;
inline constexpr std::int64_t QUERY_SHARE_MS = 200;

using LineSink = common::LineSink;

struct RunSettings {
    std::string prefix;
    std::uint64_t keep_days = 90;
    std::string store_name; // its path, for the lines said
};

class Run {
  public:
    // unpublished: the store's kept events not yet published, sent first.
    Run(RunSettings settings, Site site, Store &store, std::vector<KeptEvent> unpublished,
        std::unique_ptr<common::BrokerLink> link, LineSink say);

    // Before each wait: timers, batches, publishing. The exit status once
    // the run is over. now: monotonic ms; wall: ms since the epoch.
    std::optional<Exit> before_wait(std::int64_t now, std::int64_t wall);

    struct Wait {
        int socket = -1;
        short events = 0;
        int timeout_ms = 0;
    };
    Wait wait(std::int64_t now) const;

    // After the wait: the poll result of the broker's socket.
    void woke(short revents, std::int64_t now);
    // SIGTERM or SIGINT.
    void stop(std::int64_t now);

  private:
    enum class Phase { running, flushing, disconnecting };
    void take(const std::vector<common::Incoming> &messages, std::int64_t now);
    // A question through the broker: queued, answered busy, or counted
    // unanswerable.
    void asked(const common::Incoming &message);
    void answer_queries(std::int64_t now, std::int64_t wall);
    // When the next question may be answered, if one waits.
    std::optional<std::int64_t> query_due_at(std::int64_t now) const;
    void collect(Decisions decisions, std::int64_t now);
    bool counts_due(std::int64_t now) const;
    // A change is written at once after a quiet BATCH_MS, else BATCH_MS
    // after the last commit (EVENTS_BATCH_MS when it decided a site event):
    // sparse changes wait for nothing, a stream of them is written at most
    // every BATCH_MS, and a site event waits little behind another batch.
    std::optional<std::int64_t> batch_due_at() const;
    bool batch_due(std::int64_t now) const;
    // False when the store refuses: the run pauses (no room) or ends. The
    // counted stays go with it when due, or always when all.
    bool commit(std::int64_t now, bool all = false);
    void publish(std::int64_t now, std::int64_t wall);
    void acknowledged(const std::vector<int> &mids, std::int64_t now);
    void publish_status(std::int64_t wall, bool force);
    void retention(std::int64_t now, std::int64_t wall);
    std::string state() const;

    RunSettings settings_;
    Site site_;
    Store &store_;
    std::unique_ptr<common::BrokerLink> link_holder_;
    common::BrokerLink &link_;
    LineSink say_;

    Phase phase_ = Phase::running;
    std::optional<Exit> exit_;
    std::int64_t deadline_ = 0;

    // The batch being collected: stays by key, cursors by run.
    // A stay's key: its tag and its arrival.
    using StayKey = std::pair<std::string, std::int64_t>;
    struct StayKeyHash {
        std::size_t operator()(const StayKey &key) const {
            return std::hash<std::string>{}(key.first) ^ (std::hash<std::int64_t>{}(key.second) * 0x9e3779b97f4a7c15U);
        }
    };
    std::unordered_map<StayKey, Stay, StayKeyHash> stays_;
    std::map<std::pair<std::string, std::string>, Cursor> cursors_;
    std::vector<SiteEvent> events_;
    std::optional<std::int64_t> batch_since_;
    std::optional<std::int64_t> committed_at_;
    // Stays changed by sightings alone, by key, each written COUNTS_MS
    // after its first change since it was last written; in that order.
    struct Counted {
        Stay stay;
        std::int64_t since = 0;
    };
    std::unordered_map<StayKey, Counted, StayKeyHash> counts_;
    std::deque<std::pair<StayKey, std::int64_t>> counts_order_;
    // Committed (kept in the store too), waiting for the session to take
    // them; then in flight by message id until the broker acknowledges
    // them, and their ids forgotten by the store with the next batch.
    std::deque<KeptEvent> outbox_;
    std::map<int, std::string> in_flight_;
    std::vector<std::string> published_;

    // Why ingest waits, if it does: the store refused for want of room, or
    // could not be reached (a database server away); tried again at retry_at_.
    enum class Paused { no, no_room, unavailable };
    Paused paused_ = Paused::no;
    std::int64_t retry_at_ = 0;
    std::int64_t retry_pause_ms_ = RETRY_MS; // doubling while the store is away, up to RETRY_MAX_MS

    // Questions through the broker waiting for their answers.
    struct Query {
        std::string question;
        std::string response_topic;
        std::string correlation_data;
    };
    std::deque<Query> queries_;
    QueryCounts query_counts_;
    std::int64_t query_window_ = 0; // when the window began (monotonic ms)
    std::int64_t query_spent_ms_ = 0; // in it, answering

    std::string status_said_; // the last status published, without its time
    std::optional<std::int64_t> status_at_;
    std::optional<std::int64_t> checked_at_; // the last look for a change
    std::int64_t retention_at_ = 0;
    bool retention_more_ = false; // the last retention batch was full
};

} // namespace inventory
