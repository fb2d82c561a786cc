#include "publisher.h"

namespace bridge {

void Publisher::pump() {
    while (link_.can_publish()) {
        const Outgoing *m = backlog_.peek();
        if (m == nullptr) {
            return;
        }
        int mid = 0;
        const Sender::Publish result = link_.publish(m->topic, m->payload, m->qos, m->retain, mid, 0);
        if (result == Sender::Publish::not_now) {
            return; // it stays first
        }
        if (result == Sender::Publish::too_large) {
            ++too_large_;
            backlog_.handed(std::nullopt);
        } else {
            backlog_.handed(mid);
        }
    }
}

// The present set's retained messages go straight to the link, never
// queued: when the broker is back they are built afresh from the set as it
// is then. They wait behind the backlog.
void Publisher::publish_present(const common::Instant &now, const RunInfo &run,
                                Presence &presence) {
    PresentPages &pages = presence.pages();
    while (link_.can_publish() && backlog_.empty()) {
        const auto item = pages.next(now);
        if (!item) {
            return;
        }
        using Publish = Sender::Publish;
        Publish result = Publish::not_now;
        int mid = 0;
        switch (item->kind) {
        case PresentItem::Kind::summary:
            result = link_.publish(present_topic_, present_summary_json(run, now, pages), 1, true, mid,
                                   present_expiry_s_);
            break;
        case PresentItem::Kind::page:
            result = link_.publish(
                present_topic_ + "/" + std::to_string(item->page),
                present_page_json(run, now, item->page, pages.page(item->page), presence.held_since()), 1, true,
                mid, present_expiry_s_);
            break;
        case PresentItem::Kind::clear:
            result = link_.publish(present_topic_ + "/" + std::to_string(item->page), "", 1, true, mid, 0);
            break;
        }
        if (result == Publish::not_now) {
            return;
        }
        if (result == Publish::sent) {
            present_in_flight_.insert(mid);
        }
        // A message larger than the broker takes (a broker set below the
        // documented bound) is counted and goes again at the next refresh;
        // meanwhile a page's older copy is cleared and the summary says the
        // set is incomplete.
        pages.published(*item, now);
        if (result == Publish::too_large) {
            ++too_large_;
            if (item->kind == PresentItem::Kind::page) {
                pages.too_large(item->page, now);
            }
        }
    }
}

void Publisher::acknowledged(const std::vector<int> &mids) {
    for (const int mid : mids) {
        // The present set's messages are the link's own, never the backlog's.
        if (present_in_flight_.erase(mid) == 0) {
            backlog_.acknowledged(mid);
        }
    }
}

} // namespace bridge
