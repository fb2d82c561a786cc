#include "edge.h"

#include "site_messages.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace inventory {

std::vector<std::string> session_filters(const std::string &prefix) {
    return {prefix + "/+/events", prefix + "/+/status", prefix + "/+/present", prefix + "/+/present/#"};
}

std::string sightings_filter(const std::string &prefix) { return prefix + "/+/sightings"; }

std::string Edge::will_payload() {
    nlohmann::ordered_json out;
    out["state"] = "offline";
    return out.dump();
}

common::Result<std::unique_ptr<Edge>> Edge::open(const EdgeSettings &settings, common::LineSink say) {
    std::unique_ptr<Edge> edge(new Edge());
    common::Session session;
    session.clean_start = false;
    session.expiry_s = SESSION_EXPIRY_S;
    session.will = common::Will{settings.prefix + "/" + std::string(SITE_STATUS_TOPIC), will_payload()};
    auto link = common::BrokerLink::open(settings.broker, settings.password, session, say);
    if (!link) {
        return link.error();
    }
    edge->session_ = std::move(link).value();

    common::BrokerOptions best_effort = settings.broker;
    best_effort.client_id += "/sightings";
    auto second = common::BrokerLink::open(best_effort, settings.password, common::Session{},
                                           [say](const std::string &line) { say("sightings: " + line); });
    if (!second) {
        return second.error();
    }
    edge->sightings_ = std::move(second).value();

    for (const std::string &filter : session_filters(settings.prefix)) {
        edge->session_->subscribe(filter, 1);
    }
    edge->sightings_->subscribe(sightings_filter(settings.prefix), 0);
    return edge;
}

void Edge::tick(std::int64_t now_ms) {
    session_->tick(now_ms);
    sightings_->tick(now_ms);
}

std::optional<std::int64_t> Edge::wake_at() const {
    const auto a = session_->wake_at();
    const auto b = sightings_->wake_at();
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

void Edge::disconnect() {
    session_->disconnect();
    sightings_->disconnect();
}

bool Edge::disconnected() const { return session_->disconnected() && sightings_->disconnected(); }

std::optional<common::LinkFailure> Edge::fatal() const {
    if (session_->fatal()) {
        return session_->fatal();
    }
    return sightings_->fatal();
}

} // namespace inventory
