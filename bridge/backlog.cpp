/*
 * Numbers each message on push, moves it from memory or disk to in_flight_ when it is handed over
 * under an id, and drops it when that id is acknowledged. The caller pairs peek with handed: peek
 * only copies the first message and records where it came from, and handed removes it there.
 * Acknowledging a spooled message just adds its position to forget_; settle then stores waiting
 * messages and deletes forgotten ones in one commit. Failures become notes, which settle returns
 * one at a time.
 */
#include "backlog.h"

#include <algorithm>
#include <utility>

namespace bridge {

namespace {
// Messages read back from disk at a time: about what the client may have
// in flight.
constexpr std::size_t READ_BACK = 100;
} // namespace

// spool_ must stay declared before next_pos_ and disk_pending_, which read it. Numbering goes on
// from the spool's, and messages already there are pending at once.
Backlog::Backlog(std::size_t memory_limit, std::unique_ptr<Spool> spool, std::string prefix, int qos)
    : memory_(memory_limit), spool_(std::move(spool)), prefix_(std::move(prefix)), qos_(qos),
      next_pos_(spool_ ? spool_->next_pos() : 1), disk_pending_(spool_ && spool_->count() > 0) {}

void Backlog::push(Topic topic, std::string payload, std::int64_t now_ms) {
    memory_.push({topic, std::move(payload), now_ms, next_pos_++});
}

SpooledMessage Backlog::to_spooled(const Message &m) const {
    const Outgoing out = outgoing(m);
    // The topic is stored with its prefix, so peek sends a message read back without going through
    // outgoing, and unretained.
    return {m.pos, out.topic, m.payload, out.qos, droppable(m.topic)};
}

Outgoing Backlog::outgoing(const Message &m) const {
    return {prefix_ + topic_name(m.topic), m.payload, droppable(m.topic) ? qos_ : 1, m.topic == Topic::status};
}

Backlog::Refill Backlog::refill() {
    // Reads only once from_disk_ is used up: cursor_ moves when a message is handed over, not when
    // it is read, so an earlier read could fetch the same messages twice.
    if (from_disk_.empty() && disk_pending_ && spool_) {
        if (read_failed_ms_) {
            return Refill::unreadable; // until settle says it is time to try again
        }
        auto read = spool_->read(cursor_, READ_BACK);
        if (!read) {
            read_failed_ms_.emplace(); // stamped by the next settle
            read_failed_new_ = true;
            note("cannot read the spool " + spool_->path() + " (" + spool_->error() +
                 "); new messages wait behind it, trying again each second");
            return Refill::unreadable;
        }
        for (SpooledMessage &m : *read) {
            from_disk_.push_back(std::move(m));
        }
        disk_pending_ = !from_disk_.empty();
    }
    return from_disk_.empty() ? Refill::none : Refill::from_disk;
}

const Outgoing *Backlog::peek() {
    const Refill refilled = refill();
    peeked_ = Peeked::none;
    if (refilled == Refill::unreadable) {
        return nullptr;
    }
    if (refilled == Refill::from_disk) {
        const SpooledMessage &m = from_disk_.front();
        next_ = {m.topic, m.payload, m.qos, false};
        peeked_ = Peeked::disk;
    } else if (!memory_.empty()) {
        next_ = outgoing(memory_.front());
        peeked_ = Peeked::memory;
    } else {
        return nullptr;
    }
    return &next_;
}

void Backlog::handed(std::optional<int> mid) {
    InFlight f;
    // Clearing peeked_ makes a second call without a new peek do nothing.
    switch (std::exchange(peeked_, Peeked::none)) {
    case Peeked::none:
        return;
    case Peeked::disk:
        f = {std::move(from_disk_.front()), 0, true, true};
        from_disk_.pop_front();
        break;
    case Peeked::memory: {
        const Message &m = memory_.front();
        f = {to_spooled(m), m.read_ms, false, spoolable(m.topic)};
        memory_.pop();
        break;
    }
    }
    // A message that stayed in memory can be handed over after later ones from disk: with cursor_
    // at 9, handing over 7 keeps it at 9, so nothing is read back twice.
    cursor_ = std::max(cursor_, f.message.pos);
    const auto early = mid ? std::find(early_.begin(), early_.end(), *mid) : early_.end();
    if (!mid || early != early_.end()) {
        if (early != early_.end()) {
            early_.erase(early);
        }
        if (f.spooled) {
            forget_.push_back(f.message.pos);
        }
        return;
    }
    in_flight_[*mid] = std::move(f);
}

void Backlog::acknowledged(int mid) {
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) {
        // Written from inside the call that hands it over; or one a lost
        // connection took along. Only the few latest are kept.
        constexpr std::size_t EARLY_KEPT = 16;
        if (early_.size() >= EARLY_KEPT) {
            early_.erase(early_.begin());
        }
        early_.push_back(mid);
        return;
    }
    if (it->second.spooled) {
        forget_.push_back(it->second.message.pos);
    }
    in_flight_.erase(it);
}

void Backlog::connection_lost() {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if (it->second.message.qos == 0) {
            // The iterator steps on before acknowledged erases its element, which would invalidate
            // it.
            acknowledged((it++)->first);
        } else {
            ++it;
        }
    }
}

std::optional<std::string> Backlog::settle(std::int64_t now_ms, bool everything, bool final) {
    if (!spool_) {
        forget_.clear();
        return std::nullopt;
    }
    if (read_failed_ms_) {
        if (read_failed_new_) {
            read_failed_ms_ = now_ms;
            read_failed_new_ = false;
        } else if (now_ms - *read_failed_ms_ >= SPOOL_RETRY_MS) {
            read_failed_ms_.reset(); // the next peek reads again
        }
    }
    const auto said = [this]() -> std::optional<std::string> {
        if (notes_.empty()) {
            return std::nullopt;
        }
        std::string line = std::move(notes_.front());
        notes_.pop_front();
        return line;
    };
    const bool retry_due = !write_failed_ms_ || now_ms - *write_failed_ms_ >= SPOOL_RETRY_MS;
    // After a commit at 200, a call at 230 can only return a note and one at 250 goes on; final
    // skips both waits.
    if (!final && ((committed_ms_ && now_ms - *committed_ms_ < COMMIT_EVERY_MS) || !retry_due)) {
        return said();
    }
    // Below the free margin only forgetting is written: it takes no room.
    const bool room = spool_->has_room();
    if (!room && refusal_ == Refusal::none) {
        refusal_ = Refusal::no_room;
        note("the filesystem of the spool " + spool_->path() + " has less than " +
             std::to_string(spool_->free_margin() / 1024) +
             " KiB free: the spool keeps what it holds, new messages wait in memory (--queue)");
    }
    // With the broker away or at the end, everything read so far counts; otherwise, at 5000, only
    // what was read by 4000.
    const std::int64_t read_by = everything || final ? now_ms : now_ms - SPOOL_AFTER_MS;
    std::vector<SpooledMessage> store;
    std::vector<InFlight *> stored_in_flight;
    std::vector<Message> taken;
    if (room) {
        // In-flight messages are stored too, since they would be lost if the process ended before
        // their acknowledgement.
        for (auto &[mid, f] : in_flight_) {
            if (!f.spooled && f.spoolable && f.read_ms <= read_by) {
                store.push_back(f.message);
                stored_in_flight.push_back(&f);
            }
        }
        // The map is ordered by client id, not by position.
        std::sort(store.begin(), store.end(),
                  [](const SpooledMessage &a, const SpooledMessage &b) { return a.pos < b.pos; });
        taken = memory_.take_spoolable(read_by);
        for (const Message &m : taken) {
            store.push_back(to_spooled(m));
        }
    }
    const bool sync_due = !synced_ms_ || now_ms - *synced_ms_ >= SYNC_EVERY_MS;
    // With nothing to store or forget, a commit still runs if an earlier one awaits its sync:
    // stored at 300 after a sync at 0, it is flushed by a settle at 1000 or later.
    if (store.empty() && forget_.empty() && !(unsynced_ && sync_due)) {
        return said();
    }
    const bool sync = sync_due && (unsynced_ || !store.empty());
    if (!spool_->commit(store, forget_, sync)) {
        // Nothing changed on disk: what was taken for it goes back in its
        // place, and what was acknowledged is forgotten by the next commit.
        memory_.restore(std::move(taken));
        write_failed_ms_ = now_ms;
        if (refusal_ != Refusal::write_failed) {
            refusal_ = Refusal::write_failed;
            note("cannot write the spool " + spool_->path() + " (" + spool_->error() +
                 "): it keeps what it holds, new messages wait in memory (--queue); trying again each second");
        }
        return said();
    }
    write_failed_ms_.reset();
    // A commit that only forgets can succeed without room, so only one that stored something ends
    // the refusal.
    if (refusal_ != Refusal::none && !store.empty()) {
        refusal_ = Refusal::none;
        note("the spool " + spool_->path() + " takes messages again");
    }
    forget_.clear();
    committed_ms_ = now_ms;
    // From here on an acknowledgement must also delete the disk copy. The pointers still hold
    // because nothing was erased from in_flight_ since they were taken.
    for (InFlight *f : stored_in_flight) {
        f->spooled = true;
    }
    // Only messages taken from memory need reading back; the in-flight ones are already with the
    // client.
    if (!taken.empty()) {
        disk_pending_ = true;
    }
    if (sync) {
        synced_ms_ = now_ms;
        unsynced_ = false;
    } else if (!store.empty()) {
        unsynced_ = true;
    }
    return said();
}

std::uint64_t Backlog::unsaved() const {
    std::uint64_t n = memory_.spoolable_size();
    for (const auto &[mid, f] : in_flight_) {
        n += f.spoolable && !f.spooled ? 1 : 0;
    }
    return n;
}

std::uint64_t Backlog::queued() const {
    // from_disk_ is not added: its messages stay in the spool until forgotten and would count
    // twice.
    return memory_.size() + (spool_ ? spool_->count() : 0);
}

} // namespace bridge
