// Messages waiting for the broker, in order, bounded: beyond the bound the
// oldest sighting (or frame line) goes first, so that events, which are few
// and say more, are kept longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace bridge {

enum class Topic { sightings, events, present, status, frames };
const char *topic_name(Topic topic);

struct Message {
    Topic topic = Topic::sightings;
    std::string payload;
};

class Outbox {
  public:
    explicit Outbox(std::size_t limit) : limit_(limit) {}

    // Appends the message; drops the oldest droppable one if that makes
    // more than the limit.
    void push(Message message);
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    const Message &front() const { return messages_.front(); }
    void pop() { messages_.pop_front(); }
    std::uint64_t dropped() const { return dropped_; }

  private:
    std::deque<Message> messages_;
    std::size_t limit_;
    std::uint64_t dropped_ = 0;
};

} // namespace bridge
