/*
 * Runs the service one turn at a time: before_wait does what is due, wait says what to poll for
 * and how long, woke reads the socket. Messages pass through take to the core, and collect merges
 * its decisions into the waiting batch until commit writes them together. Committed events move to
 * outbox_, then in_flight_, then published_, whose ids go to the store with a later batch. A
 * refused commit leaves the batch in place and sets paused_, and woke then takes no more. An error
 * in exit_, or stop, moves the phase to flushing, then disconnecting, and it never goes back.
 */
#include "ingest.h"

#include "clock.h"
#include "input.h"
#include "site_query.h"
#include "store_error.h"

#include <poll.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace inventory {

// link must not be null, since link_ is bound to what it points to; link_holder_ is declared
// before link_ so that it is filled first. The store is held by reference and must outlive the
// run.
Run::Run(RunSettings settings, Site site, Store &store, std::vector<KeptEvent> unpublished,
         std::unique_ptr<common::BrokerLink> link, LineSink say)
    : settings_(std::move(settings)), site_(std::move(site)), store_(store), link_holder_(std::move(link)),
      link_(*link_holder_), say_(std::move(say)), outbox_(std::make_move_iterator(unpublished.begin()),
                                                         std::make_move_iterator(unpublished.end())) {}

std::string Run::state() const {
    if (phase_ != Phase::running) {
        return "offline";
    }
    return paused_ == Paused::no_room ? "store-full" : paused_ == Paused::unavailable ? "store-away" : "running";
}

void Run::collect(Decisions decisions, std::int64_t now) {
    for (const std::string &line : decisions.lines) {
        say_(line);
    }
    // A counted stay goes to one place: over the batch's version if stays_ has its key, else over
    // its waiting entry in counts_, else in as a new entry. A waiting entry keeps its first since;
    // were it renewed, a tag sighted without pause would put off its own write for ever.
    for (Stay &stay : decisions.counted) {
        auto key = std::make_pair(stay.tid, stay.arrived_ms);
        if (const auto found = stays_.find(key); found != stays_.end()) {
            found->second = std::move(stay); // the newer version of a stay the batch writes anyway
            continue;
        }
        if (const auto found = counts_.find(key); found != counts_.end()) {
            found->second.stay = std::move(stay);
            continue;
        }
        counts_order_.emplace_back(key, now);
        counts_.emplace(std::move(key), Counted{std::move(stay), now});
    }
    // Counted stays alone do not start a batch: batch_since_ stays unset and they wait for
    // counts_due.
    if (decisions.stays.empty() && decisions.cursors.empty() && decisions.events.empty()) {
        return;
    }
    for (Stay &stay : decisions.stays) {
        auto key = std::make_pair(stay.tid, stay.arrived_ms);
        // Its entry in counts_order_ is left behind as stale; commit skips it when no count with
        // the same since is found.
        counts_.erase(key); // this version is whole and newer
        stays_.insert_or_assign(std::move(key), std::move(stay));
    }
    for (Cursor &cursor : decisions.cursors) {
        auto key = std::make_pair(cursor.reader, cursor.run);
        cursors_.insert_or_assign(std::move(key), std::move(cursor));
    }
    std::move(decisions.events.begin(), decisions.events.end(), std::back_inserter(events_));
    if (!batch_since_) {
        batch_since_ = now;
    }
}

void Run::take(const std::vector<common::Incoming> &messages, std::int64_t now) {
    const std::string query = query_topic(settings_.prefix);
    for (const common::Incoming &message : messages) {
        if (message.topic == query) {
            asked(message);
            continue;
        }
        collect(site_.take(parse_input(settings_.prefix, message.topic, message.payload), now), now);
        // A long run of messages is cut into several commits here, without waiting for
        // before_wait.
        if ((stays_.size() >= BATCH_STAYS || counts_.size() >= COUNTS_STAYS) && !commit(now)) {
            // The core has taken the rest too: they wait in the batch.
            continue;
        }
    }
}

void Run::asked(const common::Incoming &message) {
    // Without a response topic that answerable accepts there is nowhere to send even a busy
    // answer, so the question is only counted.
    if (!message.response_topic || !answerable(settings_.prefix, *message.response_topic)) {
        ++query_counts_.unanswerable;
        return;
    }
    if (queries_.size() >= QUERY_QUEUE) {
        ++query_counts_.busy;
        (void)link_.publish(*message.response_topic, busy_answer(message.payload), 0, false, nullptr, 0, {},
                            message.correlation_data.value_or(""));
        return;
    }
    queries_.push_back({message.payload, *message.response_topic, message.correlation_data.value_or("")});
}

std::optional<std::int64_t> Run::query_due_at(std::int64_t now) const {
    if (queries_.empty() || !link_.connected() || phase_ != Phase::running) {
        return std::nullopt;
    }
    const bool new_window = now - query_window_ >= QUERY_WINDOW_MS;
    // With a window begun at 5000 and its 200 ms spent, the next answer is due at 6000; with 150
    // ms spent it is due now.
    return new_window || query_spent_ms_ < QUERY_SHARE_MS ? now : query_window_ + QUERY_WINDOW_MS;
}

void Run::answer_queries(std::int64_t now, std::int64_t wall) {
    const auto due = query_due_at(now);
    if (!due || *due > now) {
        return;
    }
    if (now - query_window_ >= QUERY_WINDOW_MS) {
        query_window_ = now;
        query_spent_ms_ = 0;
    }
    // Answers look at the core as well as the store, because what the core holds can be ahead of
    // what has been committed.
    const TagNowOf now_of = [this](const std::string &tid) {
        const Stay *open = site_.open_stay(tid);
        return TagNow{open != nullptr ? std::optional<Stay>(*open) : std::nullopt, site_.unknown_since(tid)};
    };
    // The share is checked before each answer, not during one, so a slow answer can overrun it;
    // the questions left then wait for the next window.
    while (!queries_.empty() && query_spent_ms_ < QUERY_SHARE_MS) {
        // The time of the answers themselves, whatever the loop's clock said.
        const std::int64_t start = monotonic_ms();
        const Query &query = queries_.front();
        const std::string answer = answer_query(query.question, store_, now_of, wall);
        (void)link_.publish(query.response_topic, answer, 0, false, nullptr, 0, {}, query.correlation_data);
        ++query_counts_.answered;
        queries_.pop_front();
        query_spent_ms_ += std::max<std::int64_t>(monotonic_ms() - start, 0);
    }
}

bool Run::counts_due(std::int64_t now) const {
    return counts_.size() >= COUNTS_STAYS ||
           (!counts_order_.empty() && now - counts_order_.front().second >= COUNTS_MS);
}

std::optional<std::int64_t> Run::batch_due_at() const {
    if (!batch_since_) {
        return std::nullopt;
    }
    // Committed at 1000 with a first change at 1030: without events the batch is due at max(1030,
    // 1100) = 1100, with an event at max(1030, 1020) = 1030, so at once.
    const std::int64_t pace = events_.empty() ? BATCH_MS : EVENTS_BATCH_MS;
    return committed_at_ ? std::max(*batch_since_, *committed_at_ + pace) : *batch_since_;
}

bool Run::batch_due(std::int64_t now) const {
    const auto at = batch_due_at();
    return (at && (now >= *at || stays_.size() >= BATCH_STAYS)) || counts_due(now);
}

bool Run::commit(std::int64_t now, bool all) {
    // The counted stays that have waited COUNTS_MS (all of them at the
    // end, the oldest beyond COUNTS_STAYS), oldest first: each stay's wait
    // began at its own first change, so the writes spread over time
    // instead of all coming due at once.
    std::vector<const Counted *> counted;
    std::size_t taken = 0; // of counts_order_, stale entries included
    for (const auto &[key, since] : counts_order_) {
        // With 20,000 counts waiting the oldest is taken as over; 19,999 are then left, and the
        // loop stops at the first one not yet due.
        const bool over = counts_.size() - counted.size() >= COUNTS_STAYS;
        if (!all && !over && now - since < COUNTS_MS) {
            break;
        }
        ++taken;
        const auto found = counts_.find(key);
        // An entry whose count is gone, or was begun again later, is stale: it leaves the queue
        // with the others but writes nothing. The pointers kept here hold because counts_ is not
        // changed before the write.
        if (found != counts_.end() && found->second.since == since) {
            counted.push_back(&found->second);
        }
    }
    if (!batch_since_ && taken == 0 && published_.empty()) {
        return true;
    }
    // The batch is filled with copies: if the store refuses, the members still hold all of it for
    // the next try.
    Batch batch;
    batch.published = published_;
    batch.events.reserve(events_.size());
    for (const SiteEvent &event : events_) {
        batch.events.push_back(KeptEvent{event.id, site_event_json(event)});
    }
    batch.stays.reserve(stays_.size() + counted.size());
    for (const auto &[key, stay] : stays_) {
        batch.stays.push_back(stay);
    }
    for (const Counted *waiting : counted) {
        batch.stays.push_back(waiting->stay);
    }
    for (const auto &[key, cursor] : cursors_) {
        batch.cursors.push_back(cursor);
    }
    const common::Outcome written = store_.commit(batch);
    if (!written) {
        if (is_no_room(written.error())) {
            if (paused_ != Paused::no_room) {
                say_(written.error().text + ": ingest paused, the broker keeps the rest; tried again every second");
                paused_ = Paused::no_room;
            }
            retry_at_ = now + RETRY_MS;
            return false;
        }
        if (is_unavailable(written.error())) {
            if (paused_ != Paused::unavailable) {
                say_(written.error().text + ": ingest paused, the broker keeps the rest; tried again with back-off");
                paused_ = Paused::unavailable;
                retry_pause_ms_ = RETRY_MS;
            }
            // Refusals in a row wait 1, 2, 4, 8, 16 and then 30 seconds, as the doubling to 32 is
            // cut at RETRY_MAX_MS.
            retry_at_ = now + retry_pause_ms_;
            retry_pause_ms_ = std::min(retry_pause_ms_ * 2, RETRY_MAX_MS);
            return false;
        }
        say_(written.error().text);
        exit_ = Exit::store;
        return false;
    }
    if (paused_ != Paused::no) {
        say_("the store " + settings_.store_name +
             (paused_ == Paused::no_room ? " has room again" : " is back") + ": ingest resumes");
        paused_ = Paused::no;
    }
    std::move(batch.events.begin(), batch.events.end(), std::back_inserter(outbox_));
    published_.clear();
    stays_.clear();
    cursors_.clear();
    events_.clear();
    batch_since_.reset();
    committed_at_ = now;
    // Just the entries looked at above are dropped. The since is compared again so that a stale
    // entry does not erase a newer count of the same stay, and the pop comes last because key
    // refers to the front.
    for (std::size_t i = 0; i < taken; ++i) {
        const auto &[key, since] = counts_order_.front();
        if (const auto found = counts_.find(key); found != counts_.end() && found->second.since == since) {
            counts_.erase(found);
        }
        counts_order_.pop_front();
    }
    return true;
}

void Run::publish_status(std::int64_t wall, bool force) {
    common::BrokerLink &link = link_;
    SiteFigures figures = site_.figures(wall);
    const std::string now_state = state();
    // What the status says, the lag and the time aside: a change of it is news.
    SiteFigures steady = figures;
    steady.lag_ms.reset();
    const std::string said = site_status_json(steady, now_state, query_counts_, 0);
    if (!force && said == status_said_) {
        return;
    }
    if (!link.can_publish()) {
        return;
    }
    const std::string topic = settings_.prefix + "/" + std::string(SITE_STATUS_TOPIC);
    if (link.publish(topic, site_status_json(figures, now_state, query_counts_, wall), 1, true) == common::BrokerLink::Publish::sent) {
        // Kept only when the link took the message, so a status that did not go out still counts
        // as news at a later look.
        status_said_ = said;
    }
}

void Run::publish(std::int64_t now, std::int64_t wall) {
    common::BrokerLink &link = link_;
    if (link.take_new_connection()) {
        status_at_.reset();
        checked_at_.reset();
        status_said_.clear();
    }
    const std::string topic = settings_.prefix + "/" + std::string(SITE_EVENTS_TOPIC);
    while (!outbox_.empty() && link.can_publish()) {
        int mid = 0;
        const auto sent = link.publish(topic, outbox_.front().body, 1, false, &mid);
        // not_now leaves the event at the front, so the order holds for a later turn. On any other
        // result it leaves the outbox, and only one that was sent is remembered by its message id.
        if (sent == common::BrokerLink::Publish::not_now) {
            break;
        }
        if (sent == common::BrokerLink::Publish::sent) {
            in_flight_.insert_or_assign(mid, std::move(outbox_.front().id));
        }
        outbox_.pop_front();
    }
    const bool due = !status_at_ || now - *status_at_ >= STATUS_MS;
    // The figures walk every tag: a change is looked for at most every
    // STATUS_CHECK_MS, not at every wake (at thousands of messages a second
    // that walk was most of the program's time).
    if (!due && checked_at_ && now - *checked_at_ < STATUS_CHECK_MS) {
        // Acknowledgements do not wait for the next look at the status, so they are taken on this
        // way out too.
        acknowledged(link.take_acknowledged(), now);
        return;
    }
    checked_at_ = now;
    const std::string before = status_said_;
    publish_status(wall, due);
    if (status_said_ != before || (due && link.connected() && !status_said_.empty())) {
        status_at_ = now;
    }
    acknowledged(link.take_acknowledged(), now);
}

void Run::acknowledged(const std::vector<int> &mids, std::int64_t now) {
    for (const int mid : mids) {
        const auto found = in_flight_.find(mid);
        if (found == in_flight_.end()) {
            continue; // the status, or an event of a connection before
        }
        published_.push_back(std::move(found->second));
        in_flight_.erase(found);
        // An acknowledgement alone starts a batch, so its id reaches the store even when no more
        // messages come.
        if (!batch_since_) {
            batch_since_ = now;
        }
    }
}

void Run::retention(std::int64_t now, std::int64_t wall) {
    if (batch_since_ || paused_ != Paused::no || (now < retention_at_ && !retention_more_)) {
        return;
    }
    const auto forgotten =
        store_.forget_before(wall - static_cast<std::int64_t>(settings_.keep_days) * DAY_MS, RETENTION_BATCH);
    if (!forgotten) {
        // A store that is full or away does not end the run here: the round is given up until
        // RETENTION_MS has passed, and pausing is left to commit.
        if (!is_no_room(forgotten.error()) && !is_unavailable(forgotten.error())) {
            say_(forgotten.error().text);
            exit_ = Exit::store;
        }
        retention_more_ = false;
        retention_at_ = now + RETENTION_MS;
        return;
    }
    // A full 1000 may mean that more is left, so the next free turn deletes again; 999 or fewer
    // ends the round for RETENTION_MS.
    retention_more_ = forgotten.value() == RETENTION_BATCH;
    if (!retention_more_) {
        retention_at_ = now + RETENTION_MS;
    }
}

std::optional<Exit> Run::before_wait(std::int64_t now, std::int64_t wall) {
    link_.tick(now);
    if (phase_ == Phase::running) {
        if (const auto &failure = link_.fatal()) {
            say_(*failure == common::LinkFailure::unresolved ? "the broker's name does not resolve"
                                                              : "the broker link cannot go on");
            exit_ = Exit::error;
        }
        // The core's timers run before the commit, so what they decide can go in this turn's
        // batch; publish runs after it, so events just committed can leave in the same turn.
        if (const auto wake = site_.next_wake(); wake && *wake <= now) {
            collect(site_.tick(now), now);
        }
        if (paused_ != Paused::no ? now >= retry_at_ : batch_due(now)) {
            (void)commit(now);
        }
        retention(now, wall);
        answer_queries(now, wall);
        // Tested after the steps that can set exit_, so an error in one of them ends the running
        // phase in this turn. Clearing status_said_ makes the flush below wait until the offline
        // status has been handed over.
        if (exit_) {
            phase_ = Phase::flushing;
            deadline_ = now + FLUSH_MS;
            status_said_.clear();
        }
    }
    publish(now, wall);
    // The flush ends when everything has gone out, the offline status included, or at the
    // deadline, or as soon as the link is down.
    if (phase_ == Phase::flushing &&
        ((outbox_.empty() && link_.settled() && !status_said_.empty()) || now >= deadline_ ||
         !link_.connected())) {
        // What the broker took since the last commit need not go again.
        if (!published_.empty() && !exit_) {
            (void)commit(now, true);
        }
        link_.disconnect();
        phase_ = Phase::disconnecting;
        deadline_ = now + FLUSH_MS;
    }
    if (phase_ == Phase::disconnecting && (link_.disconnected() || now >= deadline_)) {
        return exit_.value_or(Exit::stopped);
    }
    return std::nullopt;
}

Run::Wait Run::wait(std::int64_t now) const {
    Wait wait;
    wait.socket = link_.socket();
    // Paused, the socket is not read once connected, so that the broker
    // keeps the queue; a connection on its way still needs its CONNACK.
    const bool read = paused_ == Paused::no || !link_.connected();
    wait.events = static_cast<short>((read ? POLLIN : 0) | (link_.want_write() ? POLLOUT : 0));
    std::int64_t until = now + RETRY_MS; // keep-alives, the status's clock
    const auto sooner = [&until](std::optional<std::int64_t> at) {
        if (at) {
            until = std::min(until, *at);
        }
    };
    sooner(site_.next_wake());
    sooner(batch_due_at());
    sooner(counts_order_.empty() ? std::nullopt
                                 : std::optional<std::int64_t>(counts_order_.front().second + COUNTS_MS));
    sooner(paused_ != Paused::no ? std::optional<std::int64_t>(retry_at_) : std::nullopt);
    sooner(link_.wake_at());
    sooner(query_due_at(now));
    if (phase_ != Phase::running) {
        sooner(deadline_);
        if (phase_ == Phase::flushing) {
            // Acknowledgements free the window for what is left.
            until = std::min(until, now + FLUSH_POLL_MS);
        }
    }
    // A time already past gives 0, so the poll returns at once; no wait is longer than RETRY_MS.
    wait.timeout_ms = static_cast<int>(std::clamp<std::int64_t>(until - now, 0, RETRY_MS));
    return wait;
}

void Run::woke(short revents, std::int64_t now) {
    link_.io(revents, now);
    if (phase_ == Phase::running && paused_ == Paused::no) {
        take(link_.take_incoming(), now);
    }
    // Otherwise what came waits in the link until ingest resumes.
    link_.flush(now);
}

void Run::stop(std::int64_t now) {
    // A second signal, or one after an error has begun the end, changes nothing and does not renew
    // the deadline.
    if (phase_ != Phase::running) {
        return;
    }
    if (!commit(now, true) && !exit_) {
        say_("stopping with " + std::to_string(stays_.size() + counts_.size()) +
             " stays not written: the store has no room");
    }
    phase_ = Phase::flushing;
    deadline_ = now + FLUSH_MS;
    status_said_.clear(); // the offline status goes out
    // Without this the next look for a change could be up to STATUS_CHECK_MS away.
    checked_at_.reset();
}

} // namespace inventory
