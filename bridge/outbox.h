// Messages waiting for the broker, in order, bounded: beyond the bound the
// oldest sighting (or frame line) goes first, so that events, which are few
// and say more, are kept longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace bridge {

enum class Topic { sightings, events, present, status, frames };
const char *topic_name(Topic topic);

struct Message {
    Topic topic = Topic::sightings;
    std::string payload;
    std::int64_t read_ms = 0; // monotonic: when its line was read
    std::uint64_t pos = 0;    // its place in the order of sending
};

// Sightings and frame lines may be dropped beyond a bound; events only when
// nothing else is left.
bool droppable(Topic topic);
// Built fresh when the broker is back, so never kept on disk.
bool spoolable(Topic topic);

class Outbox {
  public:
    explicit Outbox(std::size_t limit) : limit_(limit) {}

    // Appends the message; drops the oldest droppable one if that makes
    // more than the limit.
    void push(Message message);
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    // Those of spoolable topics: the data, not the state built afresh.
    std::size_t spoolable_size() const;
    const Message &front() const { return messages_.front(); }
    void pop() { messages_.pop_front(); }
    std::uint64_t dropped() const { return dropped_; }
    // Takes out, in order, the messages from the front read at or before
    // read_ms that may go to disk; the others stay, in their order.
    std::vector<Message> take_spoolable(std::int64_t read_ms);
    // Puts back, in their places by pos, messages taken that the disk did
    // not take; beyond the limit the oldest droppable ones go, counted.
    void restore(std::vector<Message> messages);

  private:
    void trim();

    std::deque<Message> messages_;
    std::size_t limit_;
    std::uint64_t dropped_ = 0;
};

} // namespace bridge
