#include "outbox.h"

#include <algorithm>

namespace bridge {

const char *topic_name(Topic topic) {
    switch (topic) {
    case Topic::sightings:
        return "sightings";
    case Topic::events:
        return "events";
    case Topic::present:
        return "present";
    case Topic::status:
        return "status";
    case Topic::frames:
        return "frames";
    }
    return "frames";
}

void Outbox::push(Message message) {
    messages_.push_back(std::move(message));
    if (messages_.size() <= limit_) {
        return;
    }
    const auto droppable = std::find_if(messages_.begin(), messages_.end(), [](const Message &m) {
        return m.topic == Topic::sightings || m.topic == Topic::frames;
    });
    // Only events waiting: the oldest of them goes.
    messages_.erase(droppable == messages_.end() ? messages_.begin() : droppable);
    ++dropped_;
}

} // namespace bridge
