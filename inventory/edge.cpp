/*
 * Opens the inventory's link to the broker: open_edge describes the session and its will, opens
 * the link, then puts on it each filter that subscriptions lists.
 */
#include "edge.h"

#include "site_query.h"

#include "site_messages.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace inventory {

std::vector<std::pair<std::string, int>> subscriptions(const std::string &prefix) {
    return {{prefix + "/+/events", 1},
            {prefix + "/+/status", 1},
            {prefix + "/+/present", 1},
            {prefix + "/+/present/#", 1},
            {prefix + "/+/sightings", 0},
            // A question asked while the inventory is away is not kept for it.
            {query_topic(prefix), 0}};
}

std::string will_payload() {
    nlohmann::ordered_json out;
    out["state"] = "offline";
    return out.dump();
}

common::Result<std::unique_ptr<common::BrokerLink>> open_edge(const EdgeSettings &settings, common::LineSink say) {
    common::Session session;
    session.clean_start = false;
    session.expiry_s = SESSION_EXPIRY_S;
    // This is the topic Run::publish_status writes to, so the will takes the place of the last
    // status said.
    session.will = common::Will{settings.prefix + "/" + std::string(SITE_STATUS_TOPIC), will_payload()};
    auto link = common::BrokerLink::open(settings.broker, settings.password, session, std::move(say));
    // On failure nothing has been subscribed and the caller gets the link's own error.
    if (!link) {
        return link.error();
    }
    for (const auto &[filter, qos] : subscriptions(settings.prefix)) {
        link.value()->subscribe(filter, qos);
    }
    return link;
}

} // namespace inventory
