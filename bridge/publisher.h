// What goes to the broker next, within the link's window: the backlog first
// (backlog.h), then the present set's retained messages behind it, built
// afresh from the set as it is when they go. It knows which message ids are
// the present set's and which the backlog's, so that each acknowledgement
// goes back where its message came from, and counts the messages larger
// than the broker takes. It knows the link only as a Sender: no socket, no
// connection, no clock of its own.
#pragma once

#include "backlog.h"
#include "messages.h"
#include "presence.h"
#include "stamps.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace bridge {

// The broker link as the publisher uses it.
class Sender {
  public:
    enum class Publish { sent, too_large, not_now };
    Sender() = default;
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    Sender(Sender &&) = delete;
    Sender &operator=(Sender &&) = delete;
    virtual ~Sender() = default;
    // Whether another message may be handed over now: connected, and the
    // window not full.
    virtual bool can_publish() const = 0;
    // mid: the message id of a message sent. expiry_s: 0 for none.
    virtual Publish publish(const std::string &topic, const std::string &payload, int qos, bool retain, int &mid,
                            std::uint32_t expiry_s) = 0;
};

class Publisher {
  public:
    // prefix: PREFIX/NAME/.
    Publisher(Sender &link, Backlog &backlog, std::string prefix, std::uint32_t present_expiry_s)
        : link_(link), backlog_(backlog), present_topic_(std::move(prefix) + topic_name(Topic::present)),
          present_expiry_s_(present_expiry_s) {}

    // Hands the backlog over, in order, while the link takes it.
    void pump();
    // Then the present set's messages that are due, while the backlog is
    // empty and the link takes them.
    void publish_present(const common::Instant &now, const RunInfo &run, Presence &presence);
    // Each acknowledged message id goes back to the present set's messages
    // or to the backlog, whichever sent it.
    void acknowledged(const std::vector<int> &mids);
    // Messages larger than the broker takes, since the start.
    std::uint64_t too_large() const { return too_large_; }

  private:
    Sender &link_;
    Backlog &backlog_;
    std::string present_topic_;
    std::uint32_t present_expiry_s_;
    std::unordered_set<int> present_in_flight_; // the present set's message ids not yet acknowledged
    std::uint64_t too_large_ = 0;
};

} // namespace bridge
