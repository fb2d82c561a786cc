/*
 * Keeps the messages waiting for the broker in a deque, in the order they are to be sent, and
 * counts those it drops. Old data can be taken out for the disk and put back by position if the
 * disk did not take it. push() and restore() both end in trim(), which brings the queue back
 * within its limit.
 */
#include "outbox.h"

#include <algorithm>
#include <iterator>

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

bool droppable(Topic topic) { return topic == Topic::sightings || topic == Topic::frames; }

bool spoolable(Topic topic) { return topic != Topic::status && topic != Topic::present; }

std::vector<Message> Outbox::take_spoolable(std::int64_t read_ms) {
    std::vector<Message> taken;
    // Messages are pushed in the order they are read: the old ones lead.
    const auto young = std::find_if(messages_.begin(), messages_.end(),
                                    [read_ms](const Message &m) { return m.read_ms > read_ms; });
    // Both groups keep their order: with sighting 1, status 2 and event 3 old enough, status 2
    // moves to the front and stays, and 1 and 3 are taken.
    const auto stays = std::stable_partition(messages_.begin(), young,
                                             [](const Message &m) { return !spoolable(m.topic); });
    std::move(stays, young, std::back_inserter(taken));
    messages_.erase(stays, young);
    return taken;
}

std::size_t Outbox::spoolable_size() const {
    return static_cast<std::size_t>(
        std::count_if(messages_.begin(), messages_.end(), [](const Message &m) { return spoolable(m.topic); }));
}

void Outbox::push(Message message) {
    messages_.push_back(std::move(message));
    trim();
}

void Outbox::restore(std::vector<Message> messages) {
    const auto taken = static_cast<std::ptrdiff_t>(messages.size());
    messages_.insert(messages_.begin(), std::make_move_iterator(messages.begin()),
                     std::make_move_iterator(messages.end()));
    // Merging needs both runs sorted by pos: 1, 3 put back before 2, 4 gives 1, 2, 3, 4.
    std::inplace_merge(messages_.begin(), messages_.begin() + taken, messages_.end(),
                       [](const Message &a, const Message &b) { return a.pos < b.pos; });
    trim();
}

// The newest message can go too: with a limit of 2 and two events waiting, a pushed sighting is
// the one dropped.
void Outbox::trim() {
    while (messages_.size() > limit_) {
        const auto oldest = std::find_if(messages_.begin(), messages_.end(),
                                         [](const Message &m) { return droppable(m.topic); });
        // Only events waiting: the oldest of them goes.
        messages_.erase(oldest == messages_.end() ? messages_.begin() : oldest);
        ++dropped_;
    }
}

} // namespace bridge
