// The inventory's side of the broker: two links. The session holds what
// must not be lost (events, statuses, present pages) in a persistent MQTT
// session at QoS 1, so that the broker queues for it while it is away; the
// sightings, which only sharpen the location rule, come best effort on a
// clean session of their own, so that a stopped inventory leaves no queue
// of them behind. The edge subscribes and publishes; it knows nothing of
// what the messages mean. The program's loop polls both sockets.
#pragma once

#include "broker_link.h"
#include "result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace inventory {

// How long the broker keeps the session's subscriptions and queue while
// the inventory is away: a week, beyond any planned outage.
inline constexpr std::uint32_t SESSION_EXPIRY_S = 7 * 24 * 3600;

struct EdgeSettings {
    common::BrokerOptions broker; // its client id: the session's
    std::string password;
    std::string prefix;
};

class Edge {
  public:
    static common::Result<std::unique_ptr<Edge>> open(const EdgeSettings &settings, common::LineSink say);

    common::BrokerLink &session() { return *session_; }
    common::BrokerLink &sightings() { return *sightings_; }

    void tick(std::int64_t now_ms);
    std::optional<std::int64_t> wake_at() const;

    // The session's messages, unless paused; the sightings' always (read
    // and dropped while paused: they are best effort).
    std::vector<common::Incoming> take_session() { return session_->take_incoming(); }
    std::vector<common::Incoming> take_sightings() { return sightings_->take_incoming(); }

    // The retained site status the broker publishes for the inventory if
    // its session ends without a DISCONNECT.
    static std::string will_payload();

    void disconnect();
    bool disconnected() const;
    std::optional<common::LinkFailure> fatal() const;

  private:
    Edge() = default;
    std::unique_ptr<common::BrokerLink> session_;
    std::unique_ptr<common::BrokerLink> sightings_;
};

// The topics of the subscriptions, for the session and for the sightings.
std::vector<std::string> session_filters(const std::string &prefix);
std::string sightings_filter(const std::string &prefix);

} // namespace inventory
