// Everything the bridge has taken and the broker has not yet acknowledged:
// the messages in memory (an Outbox), those on disk (a Spool) and those
// handed to the MQTT client. It decides what goes to disk and when; the
// caller passes the monotonic time in and does the I/O of the broker.
//
// Order of sending: what is on disk first (it is older than anything in
// memory), then memory. A message goes to disk when the broker is away, or
// when it has waited SPOOL_AFTER_MS for the broker, and leaves the disk
// when the broker acknowledges it.
#pragma once

#include "outbox.h"
#include "spool.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// With a healthy broker a message is written to disk only if it waits this
// long: an SD card is spared the traffic the broker takes at once.
inline constexpr std::int64_t SPOOL_AFTER_MS = 1'000;
// At most one flush (fsync) of the spool in this time.
inline constexpr std::int64_t SYNC_EVERY_MS = 1'000;
// At most one transaction in this time, but at the end: a commit writes
// whole pages, and one per line read (2,000 a second) wrote some 2,800 bytes
// per sighting where one each 50 ms writes a few hundred.
inline constexpr std::int64_t COMMIT_EVERY_MS = 50;
// A spool that could not be written or read is tried again after this long.
inline constexpr std::int64_t SPOOL_RETRY_MS = 1'000;

// A message ready for the MQTT client.
struct Outgoing {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

class Backlog {
  public:
    // spool: null for memory only. prefix: PREFIX/NAME/; qos: of sightings
    // and frame lines.
    Backlog(std::size_t memory_limit, std::unique_ptr<Spool> spool, std::string prefix, int qos);

    void push(Topic topic, std::string payload, std::int64_t now_ms);

    // The next message to publish, if any may go now: null when there is
    // none, or while the spool cannot be read (nothing newer may pass it).
    // Valid until the next call.
    const Outgoing *peek();
    // The client took the message peek() gave. mid: to be acknowledged
    // under that id; none: taken for good (dropped, counted there). A
    // message the client does not take now needs no word: it stays first.
    void handed(std::optional<int> mid);
    // The broker acknowledged message id mid (for QoS 0: it was written).
    void acknowledged(int mid);
    // The connection broke: the client sends its QoS 1 and 2 messages again
    // after reconnecting, QoS 0 ones are gone.
    void connection_lost();

    // Writes to disk what the policy says, and forgets what was
    // acknowledged, in one transaction. everything: the broker is away.
    // final: the bridge is ending, everything goes now. Returns a line to
    // say when the spool stops or starts again taking messages, or cannot
    // be read: one a call, each once. While the disk has no room (below the
    // spool's free margin) or refuses a write, the spool keeps what it holds
    // and new messages wait in memory, bounded by memory_limit; the write is
    // tried again each SPOOL_RETRY_MS.
    std::optional<std::string> settle(std::int64_t now_ms, bool everything, bool final = false);

    // Whether settle may have work within COMMIT_EVERY_MS: the caller wakes
    // by then.
    bool holding() const {
        return spool_ && (!memory_.empty() || !in_flight_.empty() || !forget_.empty() || read_failed_ms_ ||
                          !notes_.empty());
    }
    bool empty() const { return memory_.empty() && from_disk_.empty() && !disk_pending_; }
    std::size_t in_flight() const { return in_flight_.size(); }
    std::uint64_t queued() const;
    // Data (sightings, events, frame lines) neither acknowledged nor on
    // disk: what an end now loses. A status is built afresh, never counted.
    std::uint64_t unsaved() const;
    std::uint64_t dropped() const { return memory_.dropped() + (spool_ ? spool_->dropped() : 0); }
    bool spooling() const { return spool_ != nullptr; }

  private:
    struct InFlight {
        SpooledMessage message;
        std::int64_t read_ms = 0;
        bool spooled = false;
        bool spoolable = false;
    };
    SpooledMessage to_spooled(const Message &m) const;
    Outgoing outgoing(const Message &m) const;
    enum class Refill { from_disk, none, unreadable };
    Refill refill();
    void note(std::string line) { notes_.push_back(std::move(line)); }

    enum class Peeked { none, disk, memory };
    Peeked peeked_ = Peeked::none;
    Outgoing next_; // what peek() gave

    Outbox memory_;
    std::unique_ptr<Spool> spool_;
    std::string prefix_;
    int qos_;
    std::uint64_t next_pos_;
    std::deque<SpooledMessage> from_disk_; // read back, not yet sent
    bool disk_pending_;                    // the spool may hold messages not yet read back
    std::uint64_t cursor_ = 0;             // the last pos handed to the client
    std::map<int, InFlight> in_flight_;
    std::vector<std::uint64_t> forget_;
    // A QoS 0 message may be acknowledged (written) before its id is known.
    std::vector<int> early_;
    std::optional<std::int64_t> synced_ms_;
    std::optional<std::int64_t> committed_ms_;
    bool unsynced_ = false;
    // Why the spool takes no messages now (no room, a failed write): said
    // when it starts and when it ends.
    enum class Refusal { none, no_room, write_failed };
    Refusal refusal_ = Refusal::none;
    std::optional<std::int64_t> write_failed_ms_;
    // A read back failed then: nothing is sent until it is read again, so
    // that the order holds.
    std::optional<std::int64_t> read_failed_ms_;
    bool read_failed_new_ = false;
    std::deque<std::string> notes_; // lines to say, one each settle
};

} // namespace bridge
