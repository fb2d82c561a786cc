// The inventory's side of the broker: one MQTT 5 session that the broker
// keeps while the inventory is away (clean start off, a long expiry), so
// that it queues what must not be lost: events, statuses and present
// pages, subscribed at QoS 1. The sightings, which only sharpen the
// location rule, are subscribed at QoS 0 on the same session: best effort,
// and queued for no one while the inventory is away (mosquitto queues QoS 0
// for an absent session only with queue_qos0_messages, off by default).
// One session, not a second one for the sightings: on the bridges' listener
// each client's id is its account's name (use_username_as_clientid), so a
// second connection of the inventory's account would take the first one's
// session over, and each the other's, for ever.
// The edge subscribes and says what its subscriptions are; it knows nothing
// of what the messages mean. The program's loop polls its socket.
#pragma once

#include "broker_link.h"
#include "result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// The subscriptions: (filter, QoS).
std::vector<std::pair<std::string, int>> subscriptions(const std::string &prefix);

// The retained site status the broker publishes for the inventory when its
// connection ends without a DISCONNECT: its state only, as a bridge's will.
std::string will_payload();

// The session's link, subscribed, its will set; it connects at its first tick.
common::Result<std::unique_ptr<common::BrokerLink>> open_edge(const EdgeSettings &settings, common::LineSink say);

} // namespace inventory
