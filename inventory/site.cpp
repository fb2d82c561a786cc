/*
 * Turns what readers report about tags into stays in zones, the events that follow from them, and
 * lines for the operator. Each input goes through take, which moves the clock estimate, lets one
 * handler change the reader and the tags it holds, then runs tick at the same moment for graces
 * and dwells. Handlers record who holds a tag and leave the choice of its place to one shared
 * rule, which keeps, moves or marks the stay unknown. Results gather in a Decisions that is passed
 * down by reference. Tags are erased only in sweep, at the end of tick, so handlers may keep
 * references to them meanwhile.
 */
#include "site.h"

#include <algorithm>
#include <type_traits>

namespace inventory {

namespace {

// Fills the fields that all kinds share. The id is left out here because emit derives it from the
// finished event.
SiteEvent site_event(SiteEventKind kind, const std::string &tid, const std::string &epc,
                     const std::string &zone, const std::string &reader, std::int64_t time_ms,
                     std::int64_t since_ms) {
    SiteEvent event;
    event.kind = kind;
    event.tid = tid;
    event.epc = epc;
    event.zone = zone;
    event.reader = reader;
    event.time_ms = time_ms;
    event.since_ms = since_ms;
    return event;
}

// The zone and reader are where the tag went, the from fields where it was. since_ms is the
// arrival of the stay it left, not of the new one.
SiteEvent moved_event(const std::string &tid, const std::string &epc, const std::string &zone,
                      const std::string &reader, std::int64_t time_ms, std::int64_t since_ms,
                      const std::string &from_zone, const std::string &from_reader) {
    SiteEvent event = site_event(SiteEventKind::moved, tid, epc, zone, reader, time_ms, since_ms);
    event.from_zone = from_zone;
    event.from_reader = from_reader;
    return event;
}

SiteEvent left_event(const std::string &tid, const std::string &epc, const std::string &zone,
                     const std::string &reader, std::int64_t time_ms, std::int64_t since_ms,
                     StayEnd end) {
    SiteEvent event = site_event(SiteEventKind::left, tid, epc, zone, reader, time_ms, since_ms);
    event.end = end;
    return event;
}

// A version of the stay in the list, if any: a stay is its tag and arrival.
std::vector<Stay>::iterator version_of(std::vector<Stay> &stays, const Stay &stay) {
    return std::find_if(stays.begin(), stays.end(),
                        [&](const Stay &s) { return s.tid == stay.tid && s.arrived_ms == stay.arrived_ms; });
}

// The stay in the list, in place of an older version of it.
void keep_latest(std::vector<Stay> &stays, const Stay &stay) {
    // One call can change a stay several times, and the list then carries only its last form, at
    // the position of its first.
    if (const auto older = version_of(stays, stay); older != stays.end()) {
        *older = stay;
    } else {
        stays.push_back(stay);
    }
}

} // namespace

Site::Site(ZoneMap zones, SiteConfig config) : zones_(std::move(zones)), config_(config) {}

// Rebuilds the open stays and the cursors from saved ones. Dwells are scheduled from the stay's
// arrival, so a limit that passed in the meantime comes due at the first tick that has a clock.
void Site::restore(const std::vector<Stay> &open, const std::vector<Cursor> &cursors) {
    for (const Stay &stay : open) {
        Tag &tag = tag_of(stay.tid);
        tag.stay = stay;
        // The empty run means not known yet: active counts such a holding under whatever run the
        // reader turns out to have, until a present set confirms or ends it.
        tag.holders[stay.reader] = "";
        tag.location.hold(stay.reader);
        // The arrival stands in for the last reading; seen only ever raises it.
        tag.last_seen_ms = stay.arrived_ms;
        schedule_dwell(stay.tid, tag);
    }
    for (const Cursor &cursor : cursors) {
        cursors_[{cursor.reader, cursor.run}] = cursor;
        Reader &known = readers_[cursor.reader];
        // A reader can have a cursor for each of its runs, and its figure is their sum: runs that
        // missed 3 and 2 give 5.
        known.missed += cursor.missed;
    }
}

// Iterators to the tags sorted by tid, so that decisions come out in an order that does not depend
// on how tags_ stores them. A loop over the result must not add or erase tags; close keeps to this
// by only noting the tid for sweep.
std::vector<Site::Tags::iterator> Site::in_order() {
    std::vector<Tags::iterator> all;
    all.reserve(tags_.size());
    for (auto entry = tags_.begin(); entry != tags_.end(); ++entry) {
        all.push_back(entry);
    }
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a->first < b->first; });
    return all;
}

Site::Tag &Site::tag_of(const std::string &tid) {
    return tags_.try_emplace(tid, config_.location).first->second;
}

Site::Reader &Site::reader(const std::string &name, Decisions &out) {
    // The insert succeeds once per name, which limits the line to one for each unmapped reader.
    if (!zones_.has_reader(name) && said_unzoned_.insert(name).second) {
        out.lines.push_back("reader " + name +
                            " is in no zone of the map: it is a zone of its own");
    }
    return readers_[name];
}

// A holding counts while its reader is not lost and it is of the reader's
// current run (or restored, its run unknown until the reader says).
bool Site::active(const std::string &reader_name, const std::string &holding_run) const {
    const auto found = readers_.find(reader_name);
    if (found == readers_.end()) {
        // A reader that has not been heard of yet cannot be lost, so its restored holding counts.
        return true;
    }
    const Reader &r = found->second;
    return !r.lost && (holding_run.empty() || r.run.empty() || holding_run == r.run);
}

// Keeps two things. newest_stamp_ms_ is the highest stamp as written, for the lag figure.
// newest_ms_ with newest_mono_ms_ is a base for the wall clock, which runs on with the monotonic
// one and is replaced only by a stamp ahead of it. With stamp 1000 taken at mono 50, the clock
// stands at 1030 at mono 80: a stamp of 1020 is then passed over, one of 1040 becomes the new
// base.
void Site::stamp_seen(std::int64_t stamp_ms, std::int64_t mono_ms) {
    newest_stamp_ms_ = std::max(newest_stamp_ms_.value_or(stamp_ms), stamp_ms);
    if (!newest_ms_ || stamp_ms > *newest_ms_ + (mono_ms - newest_mono_ms_)) {
        newest_ms_ = stamp_ms;
        newest_mono_ms_ = mono_ms;
    }
}

void Site::emit(const Stay &stay, Decisions &out) const { keep_latest(out.stays, stay); }

void Site::emit(SiteEvent event, Decisions &out) const {
    // The id is taken from the event itself, so every other field must be set before this.
    event.id = event_id(event);
    out.events.push_back(std::move(event));
}

// Queues the moment the stay reaches its zone's limit, if the zone has one. Entries are not
// removed when a stay ends; the arrival stored with each lets tick recognise one whose stay is
// gone.
void Site::schedule_dwell(const std::string &tid, const Tag &tag) {
    if (!tag.stay || tag.dwell_said) {
        return;
    }
    if (const auto limit = zones_.dwell_limit(tag.stay->zone)) {
        dwells_.emplace(tag.stay->arrived_ms + *limit, tid, tag.stay->arrived_ms);
    }
}

// Starts a stay in memory only. The caller records the holder, sets the count and strongest
// reading, and then emits it, so that the list gets the stay complete.
void Site::open(const std::string &tid, Tag &tag, const std::string &epc,
                const std::string &reader_name, std::int64_t at_ms) {
    Stay stay;
    stay.tid = tid;
    stay.epc = epc;
    stay.zone = zones_.zone_of(reader_name);
    stay.reader = reader_name;
    stay.arrived_ms = at_ms;
    stay.count = 0;
    tag.stay = stay;
    tag.dwell_said = false;
    tag.location.hold(reader_name);
    schedule_dwell(tid, tag);
}

// Ends the open stay, which must exist, and emits it. A move gets no left event, since place emits
// a moved event for it instead.
void Site::close(const std::string &tid, Tag &tag, StayEnd end, std::int64_t at_ms,
                 Decisions &out) {
    Stay &stay = *tag.stay;
    // Stamps can come out of order; a stay that arrived at 500 and is closed at 480 ends at 500,
    // so its length is never negative.
    stay.left_ms = std::max(at_ms, stay.arrived_ms);
    stay.end = end;
    emit(stay, out);
    if (end != StayEnd::moved) {
        emit(left_event(tid, stay.epc, stay.zone, stay.reader, *stay.left_ms, stay.arrived_ms, end),
             out);
    }
    // The reference taken above is dead from here on. The tag itself stays, because callers still
    // use it and may be looping over iterators to it.
    tag.stay.reset();
    tag.unknown_since_ms.reset();
    to_sweep_.insert(tid);
}

void Site::sweep() {
    for (const std::string &tid : to_sweep_) {
        const auto found = tags_.find(tid);
        // The check is made again here because a noted tag may have a stay once more: a move
        // closes one and opens the next at once.
        if (found != tags_.end() && !found->second.stay && found->second.holders.empty()) {
            tags_.erase(found);
        }
    }
    to_sweep_.clear();
}

// Decides where a tag with an open stay is, after its holders, their readers or its readings
// changed. If no holding counts, the stay remains open and is marked unknown. If another reader
// wins within the same zone, the stay just changes reader; in another zone it is closed and a new
// one opened. The unknown mark is not lifted here when a holder counts again: that takes a
// reading, through seen, or the end of the stay.
void Site::place(const std::string &tid, Tag &tag, std::int64_t at_ms, Decisions &out) {
    if (!tag.stay) {
        return;
    }
    std::vector<std::string> holding;
    for (const auto &[name, run] : tag.holders) {
        if (active(name, run)) {
            holding.push_back(name);
        }
    }
    const std::string current = tag.stay->reader;
    if (std::find(holding.begin(), holding.end(), current) != holding.end() &&
        tag.location.holder() == current) {
        return;
    }
    if (holding.empty()) {
        if (!tag.unknown_since_ms) {
            // Since when its readers are lost: the first of them to go.
            std::int64_t since = at_ms;
            for (const auto &[name, run] : tag.holders) {
                const auto found = readers_.find(name);
                if (found != readers_.end() && found->second.lost) {
                    since = std::min(since, found->second.lost_since_ms);
                }
            }
            tag.unknown_since_ms = since;
        }
        return;
    }
    // The location rule's holder if it still holds, else the strongest of
    // those that do, else the first.
    std::string next = holding.front();
    if (std::find(holding.begin(), holding.end(), tag.location.holder()) != holding.end()) {
        next = tag.location.holder();
    } else {
        // A reader without an average is passed over, and if none has one the first holder stays
        // chosen. Averages of -60 and -52 give the reader with -52; on a tie the earlier one is
        // kept.
        std::optional<double> best;
        for (const std::string &name : holding) {
            const auto average = tag.location.average(name);
            if (average && (!best || *average > *best)) {
                best = average;
                next = name;
            }
        }
    }
    // The location rule is told of the choice even when the reader is unchanged, since its own
    // holder may have been another or forgotten.
    tag.location.hold(next);
    if (next == current) {
        return;
    }
    const std::string zone = zones_.zone_of(next);
    if (zone == tag.stay->zone) {
        tag.stay->reader = next;
        emit(*tag.stay, out);
        return;
    }
    // A copy, because close resets the stay while its epc, reader, zone and arrival are still
    // needed for the new stay and the event.
    const Stay before = *tag.stay;
    // The same moment ends one stay and begins the next, so no gap or overlap opens between them.
    const std::int64_t moved_at = std::max(at_ms, before.arrived_ms);
    close(tid, tag, StayEnd::moved, moved_at, out);
    open(tid, tag, before.epc, next, moved_at);
    tag.stay->rssi_max = before.rssi_max;
    emit(*tag.stay, out);
    emit(moved_event(tid, before.epc, zone, next, moved_at, before.arrived_ms, before.zone,
                     before.reader),
         out);
}

// Records a reading of the tag by a reader that counts. It ends an unknown spell, and so must run
// before place when both are called. An empty epc leaves the known one in the stay.
void Site::seen(Tag &tag, const std::string &epc, std::int64_t at_ms) {
    if (tag.unknown_since_ms && tag.stay) {
        tag.unknown_since_ms.reset();
        schedule_dwell(tag.stay->tid, tag); // a dwell that came due meanwhile
    }
    tag.last_seen_ms = std::max(tag.last_seen_ms, at_ms);
    if (tag.stay && !epc.empty()) {
        tag.stay->epc = epc;
    }
}

// Takes the reader off the tag. The stay ends with its last holder, even one that does not count:
// while a lost reader still holds the tag, the stay remains open. reader_name must not refer to
// the key inside tag.holders, as it is used after that key is erased.
void Site::drop_holding(const std::string &tid, Tag &tag, const std::string &reader_name,
                        std::int64_t at_ms, Decisions &out) {
    tag.holders.erase(reader_name);
    tag.location.forget(reader_name);
    if (!tag.stay) {
        return;
    }
    if (tag.holders.empty()) {
        // The unknown mark tells the two endings apart and must be read before close, which resets
        // it.
        close(tid, tag, tag.unknown_since_ms ? StayEnd::reader_lost : StayEnd::departed, at_ms,
              out);
        return;
    }
    place(tid, tag, at_ms, out);
}

// Tells whether the event is new for its run, and moves the run's cursor to it. A number at or
// below the cursor is a repeat and is refused, so handlers call this before they change any tag.
bool Site::cursor_takes(const TagEvent &event, Decisions &out) {
    const auto key = std::make_pair(event.reader, event.run);
    auto found = cursors_.find(key);
    Reader &r = readers_[event.reader];
    if (found == cursors_.end()) {
        // The first event of a run: a reader already known missed those
        // before it; one heard for the first time is taken as it comes.
        const bool known = std::any_of(cursors_.begin(), cursors_.end(), [&](const auto &entry) {
            return entry.first.first == event.reader;
        });
        found =
            cursors_
                .emplace(key, Cursor{event.reader, event.run, known ? 0 : event.event_seq - 1, 0})
                .first;
    }
    Cursor &cursor = found->second;
    if (event.event_seq <= cursor.last_event) {
        return false;
    }
    if (event.event_seq > cursor.last_event + 1) {
        // From cursor 7 to event 10 the gap is 2, events 8 and 9.
        const std::uint64_t gap = event.event_seq - cursor.last_event - 1;
        cursor.missed += gap;
        r.missed += gap;
        if (!r.said_gap) {
            r.said_gap = true;
            out.lines.push_back("reader " + event.reader + " missed " + std::to_string(gap) +
                                " events of run " + event.run + " (before event " +
                                std::to_string(event.event_seq) +
                                "); further gaps are counted in site/status");
        }
    }
    cursor.last_event = event.event_seq;
    const auto same = std::find_if(out.cursors.begin(), out.cursors.end(), [&](const Cursor &c) {
        return c.reader == cursor.reader && c.run == cursor.run;
    });
    if (same != out.cursors.end()) {
        *same = cursor;
    } else {
        out.cursors.push_back(cursor);
    }
    return true;
}

// Makes run the reader's current one. The summary and pages of the run before are dropped, and
// settle asks for a fresh present set to be compared with the holdings.
void Site::new_run(const std::string &name, const std::string &run, Decisions &out) {
    Reader &r = reader(name, out);
    if (r.run == run) {
        return;
    }
    const bool first = r.run.empty();
    // This has to precede the loop below: active compares holdings with r.run, and only then do
    // the old run's stop counting and place look for another reader or mark the tag unknown.
    r.run = run;
    r.summary.reset();
    r.pages.clear();
    r.settle = true;
    if (first) {
        return;
    }
    // A bridge that started again: its old run's tags wait to be named.
    for (const auto &entry : in_order()) {
        auto &[tid, tag] = *entry;
        if (tag.holders.contains(name)) {
            place(tid, tag, r.newest_ms.value_or(0), out);
        }
    }
}

void Site::arrived(const Arrived &event, Decisions &out) {
    Reader &r = reader(event.reader, out);
    if (!cursor_takes(event, out)) {
        return;
    }
    // An arrival sets only a reader's first run; later changes come with a status. Until that
    // status, an arrival of the newer run is recorded as a holding that does not count.
    if (r.run.empty()) {
        new_run(event.reader, event.run, out);
    }
    r.newest_ms = std::max(r.newest_ms.value_or(event.time_ms), event.time_ms);
    Tag &tag = tag_of(event.tid);
    tag.holders[event.reader] = event.run;
    const bool counts = active(event.reader, event.run);
    if (!tag.stay) {
        // The stay begins when the tag was first seen, which can be earlier than the event's own
        // time.
        open(event.tid, tag, event.epc, event.reader, event.first_seen_ms);
        tag.stay->count = 1;
        tag.stay->rssi_max = event.rssi_max;
        tag.location.read(event.reader, event.rssi, event.time_ms);
        tag.last_seen_ms = event.last_seen_ms;
        emit(*tag.stay, out);
        emit(site_event(SiteEventKind::entered, event.tid, event.epc, tag.stay->zone, event.reader,
                        tag.stay->arrived_ms, tag.stay->arrived_ms),
             out);
        // The stay is opened all the same, and place then marks it unknown, as its only holding
        // does not count.
        if (!counts) {
            place(event.tid, tag, event.time_ms, out);
        }
        return;
    }
    // The reading goes into the stay and the location rule before place runs, so that a move
    // weighs this reading and closes the stay with it included.
    if (counts) {
        seen(tag, event.epc, event.last_seen_ms);
        tag.stay->rssi_max = std::max(tag.stay->rssi_max, event.rssi_max);
        emit(*tag.stay, out);
        tag.location.read(event.reader, event.rssi, event.time_ms);
    }
    place(event.tid, tag, event.time_ms, out);
}

void Site::departed(const Departed &event, Decisions &out) {
    Reader &r = reader(event.reader, out);
    if (!cursor_takes(event, out)) {
        return;
    }
    r.newest_ms = std::max(r.newest_ms.value_or(event.time_ms), event.time_ms);
    const auto found = tags_.find(event.tid);
    if (found == tags_.end()) {
        return;
    }
    Tag &tag = found->second;
    const auto holding = tag.holders.find(event.reader);
    // A late departure of one run must not end a holding of another: with the tag held under run
    // b, a departure from run a changes nothing. A restored holding, its run empty, ends with any
    // run's departure.
    if (holding == tag.holders.end() ||
        !(holding->second.empty() || holding->second == event.run)) {
        return;
    }
    // The stay ends when the tag was last seen, not when the departure was decided.
    drop_holding(event.tid, tag, event.reader, event.last_seen_ms, out);
}

void Site::sighting(const Sighting &sighting, Decisions &out) {
    Reader &r = reader(sighting.reader, out);
    // Within a run only a rising seq is taken, which drops repeats and late ones. A different run
    // starts its own numbering.
    if (r.sighting_run == sighting.run && sighting.seq <= r.sighting_seq) {
        return;
    }
    r.sighting_run = sighting.run;
    r.sighting_seq = sighting.seq;
    r.newest_ms = std::max(r.newest_ms.value_or(sighting.time_ms), sighting.time_ms);
    const auto found = tags_.find(sighting.tid);
    if (found == tags_.end() || !found->second.stay) {
        return; // its arrival says where it is
    }
    Tag &tag = found->second;
    // A straggler from a lost reader or another run must not bring the tag back there.
    if (r.lost || (!r.run.empty() && sighting.run != r.run)) {
        return;
    }
    // A bridge arrives a tag with its first sighting, so a sighting is a
    // holding even when its arrival has not come yet: events go at QoS 1
    // behind a window, sightings at QoS 0 do not wait, and a handover's
    // reads at the new reader often come before its arrival. Its departure
    // ends the holding as any other's.
    tag.holders.insert_or_assign(sighting.reader, sighting.run);
    seen(tag, sighting.epc, sighting.time_ms);
    ++tag.stay->count;
    tag.stay->rssi_max = std::max(tag.stay->rssi_max, sighting.rssi);
    tag.location.read(sighting.reader, sighting.rssi, sighting.time_ms);
    // A move closes this stay whole (its count with it) and emits both.
    place(sighting.tid, tag, sighting.time_ms, out);
    if (!tag.stay) {
        return;
    }
    // Changed otherwise too in this call (its reader, say): whole, at the usual pace.
    const bool changed = version_of(out.stays, *tag.stay) != out.stays.end();
    // A stay that place emitted is already in stays, and its copy there is renewed; otherwise only
    // the reading changed it, and it goes to counted.
    keep_latest(changed ? out.stays : out.counted, *tag.stay);
}

// Applies the reader's run first, then its state. Going lost takes its holdings out of the count
// without ending them; coming back lets them count again and starts what settles the tags of an
// older run.
void Site::status(const ReaderStatus &status, std::int64_t mono_ms, Decisions &out) {
    Reader &r = reader(status.reader, out);
    if (status.time_ms) {
        r.newest_ms = std::max(r.newest_ms.value_or(*status.time_ms), *status.time_ms);
    }
    new_run(status.reader, status.run, out);
    r.state = [&] {
        switch (status.state) {
        case ReaderState::connecting:
            return "connecting";
        case ReaderState::connected:
            return "connected";
        case ReaderState::lost:
            return "lost";
        case ReaderState::connect_failed:
            return "connect-failed";
        case ReaderState::ended:
            return "ended";
        case ReaderState::offline:
            return "offline";
        }
        return "";
    }();
    const bool lost = status.state == ReaderState::lost ||
                      status.state == ReaderState::connect_failed ||
                      status.state == ReaderState::ended || status.state == ReaderState::offline;
    if (lost) {
        // A further bad state, such as connect-failed after lost, keeps the time of the first.
        if (r.lost) {
            return;
        }
        r.lost = true;
        r.lost_since_ms =
            status.since_ms.value_or(status.time_ms.value_or(r.newest_ms.value_or(0)));
        // The grace measures time connected, so it stops while the reader is lost.
        r.back_mono_ms.reset();
        for (const auto &entry : in_order()) {
            auto &[tid, tag] = *entry;
            if (tag.holders.contains(status.reader)) {
                // Averages from before the loss must not weigh in the choice of a holder. r.lost
                // is already set, so place sees this holding as not counting.
                tag.location.forget(status.reader);
                place(tid, tag, r.lost_since_ms, out);
            }
        }
        return;
    }
    // Connecting proves nothing yet: a lost reader stays lost until it is connected.
    if (status.state != ReaderState::connected) {
        return;
    }
    const bool was_lost = r.lost;
    r.lost = false;
    r.settle = r.settle || was_lost;
    const bool waiting = std::any_of(tags_.begin(), tags_.end(), [&](const auto &entry) {
        const auto holding = entry.second.holders.find(status.reader);
        return holding != entry.second.holders.end() && !holding->second.empty() &&
               holding->second != r.run;
    });
    // Repeated connected statuses do not restart a grace that is running, or it might never end.
    // Restored holdings start none, as their run is empty.
    if (waiting && !r.back_mono_ms) {
        r.back_mono_ms = mono_ms;
    }
    if (was_lost) {
        const std::int64_t at_ms = status.time_ms.value_or(r.newest_ms.value_or(0));
        for (const auto &entry : in_order()) {
            auto &[tid, tag] = *entry;
            if (tag.holders.contains(status.reader)) {
                place(tid, tag, at_ms, out);
            }
        }
    }
    present(status.reader, out);
}

// The reader's present set, once whole and of its current run, names the
// tags it holds: one it names is there; one of its earlier runs it does
// not name is gone.
void Site::present(const std::string &name, Decisions &out) {
    Reader &r = readers_[name];
    if (!r.settle || r.lost || !r.summary || r.summary->run != r.run || !r.summary->complete) {
        return;
    }
    std::set<std::string> named;
    std::map<std::string, const PresentTag *> entries;
    // Pages and summary arrive one by one and in no fixed order, so each one calls this again. A
    // missing, cleared or foreign page ends the attempt with settle still set, and the next one
    // retries.
    for (std::uint64_t n = 0; n < r.summary->pages; ++n) {
        const auto page = r.pages.find(n);
        if (page == r.pages.end() || page->second.cleared || page->second.run != r.run) {
            return;
        }
        for (const PresentTag &entry : page->second.tags) {
            named.insert(entry.tid);
            // These point into r.pages, which must stay unchanged until the loop over entries is
            // done.
            entries[entry.tid] = &entry;
        }
    }
    // Distinct tags are counted, so a tag listed on two pages during a change leaves the total
    // short: 200 announced and 199 named means waiting. No pages and a count of 0 is a whole set
    // that names nobody.
    if (named.size() != r.summary->count) {
        return;
    }
    const std::int64_t at_ms = r.summary->time_ms;
    for (const auto &[tid, entry] : entries) {
        Tag &tag = tag_of(tid);
        if (!tag.stay) {
            // An arrival the inventory never received (it started after it).
            tag.holders[name] = r.run;
            open(tid, tag, entry->epc, name, entry->first_seen_ms);
            tag.stay->count = entry->count;
            tag.stay->rssi_max = entry->rssi_max;
            tag.last_seen_ms = entry->last_seen_ms;
            emit(*tag.stay, out);
            emit(site_event(SiteEventKind::entered, tid, entry->epc, tag.stay->zone, name,
                            tag.stay->arrived_ms, tag.stay->arrived_ms),
                 out);
            continue;
        }
        const auto holding = tag.holders.find(name);
        // Being named is not enough for an unknown tag: it must have been read after it became
        // unknown. Unknown since 700, an entry last seen at 650 changes nothing, one at 720 renews
        // the holding.
        const bool read_since_lost =
            !tag.unknown_since_ms || entry->last_seen_ms > *tag.unknown_since_ms;
        if (holding != tag.holders.end() && read_since_lost && !entry->lost_since_ms) {
            // The holding takes the current run before place runs, otherwise active would still
            // leave it out.
            holding->second = r.run;
            seen(tag, entry->epc, entry->last_seen_ms);
            place(tid, tag, entry->last_seen_ms, out);
        }
    }
    r.back_mono_ms.reset();
    r.settle = false;
    for (const auto &entry : in_order()) {
        auto &[tid, tag] = *entry;
        const auto holding = tag.holders.find(name);
        // A holding of the current run is kept even when unnamed, since its arrival may be newer
        // than the set.
        if (holding != tag.holders.end() && holding->second != r.run && !named.contains(tid)) {
            // For an unknown tag the last reading is the latest known moment; for others the set's
            // own time is when it was found gone.
            drop_holding(tid, tag, name, tag.unknown_since_ms ? tag.last_seen_ms : at_ms, out);
        }
    }
}

void Site::refused(const Refusal &refusal, Decisions &out) {
    // Refusals without a reader have their own count and flag; going through reader would create
    // one with an empty name.
    if (refusal.reader.empty()) {
        ++refused_elsewhere_;
        if (!said_refused_elsewhere_) {
            said_refused_elsewhere_ = true;
            out.lines.push_back("refused a message on " + refusal.topic + ": " + refusal.reason +
                                "; further refusals are counted in site/status");
        }
        return;
    }
    Reader &r = reader(refusal.reader, out);
    ++r.refused;
    if (!r.said_refusal) {
        r.said_refusal = true;
        out.lines.push_back("refused a message of reader " + refusal.reader + " on " +
                            refusal.topic + ": " + refusal.reason +
                            "; further refusals are counted in site/status");
    }
}

// Applies one input and returns all that follows from it. Stamps are taken before the handler and
// the tick, so dwells that the new time makes due are returned in the same call.
Decisions Site::take(const Input &input, std::int64_t mono_ms) {
    Decisions out;
    std::visit(
        [&](const auto &in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, Arrived> || std::is_same_v<T, Departed> ||
                          std::is_same_v<T, Sighting>) {
                stamp_seen(in.time_ms, mono_ms);
            }
            if constexpr (std::is_same_v<T, Arrived>) {
                arrived(in, out);
            } else if constexpr (std::is_same_v<T, Departed>) {
                departed(in, out);
            } else if constexpr (std::is_same_v<T, Sighting>) {
                sighting(in, out);
            } else if constexpr (std::is_same_v<T, ReaderStatus>) {
                if (in.time_ms) {
                    stamp_seen(*in.time_ms, mono_ms);
                }
                status(in, mono_ms, out);
            } else if constexpr (std::is_same_v<T, PresentSummary>) {
                stamp_seen(in.time_ms, mono_ms);
                Reader &r = reader(in.reader, out);
                if (r.run.empty()) {
                    new_run(in.reader, in.run, out);
                }
                if (in.run == r.run) {
                    r.summary = in;
                    present(in.reader, out);
                }
            } else if constexpr (std::is_same_v<T, PresentPage>) {
                Reader &r = reader(in.reader, out);
                if (in.cleared) {
                    r.pages.erase(in.page);
                    // This leaves only the visitor; the tick below still runs.
                    return;
                }
                stamp_seen(in.time_ms, mono_ms);
                // A page is stored whatever its run, and present checks that when it reads it.
                r.pages[in.page] = in;
                present(in.reader, out);
            } else if constexpr (std::is_same_v<T, Refusal>) {
                refused(in, out);
            }
        },
        input);
    // Ticking fills only stays and events, so only these two are merged. Stays go through emit so
    // that a later form replaces the handler's.
    Decisions later = tick(mono_ms);
    for (const Stay &stay : later.stays) {
        emit(stay, out);
    }
    out.events.insert(out.events.end(), later.events.begin(), later.events.end());
    return out;
}

// Does what time alone brings about: ends holdings whose grace is over, says dwells that are due,
// and sweeps empty tags.
Decisions Site::tick(std::int64_t mono_ms) {
    Decisions out;
    // Graces over: a new run that never named its old run's tags.
    for (auto &[name, r] : readers_) {
        // With a reader back at mono 5000 and a grace of 3000, its old run's holdings are dropped
        // from 8000 on.
        if (!r.back_mono_ms || mono_ms < *r.back_mono_ms + config_.grace_ms) {
            continue;
        }
        r.back_mono_ms.reset();
        for (const auto &entry : in_order()) {
            auto &[tid, tag] = *entry;
            const auto holding = tag.holders.find(name);
            if (holding != tag.holders.end() && !holding->second.empty() &&
                holding->second != r.run) {
                drop_holding(tid, tag, name, tag.last_seen_ms, out);
            }
        }
    }
    // Without any stamp there is no wall clock to compare dwells with, but the graces above may
    // have emptied tags.
    if (!newest_ms_) {
        sweep();
        return out;
    }
    const std::int64_t wall_ms = *newest_ms_ + (mono_ms - newest_mono_ms_);
    while (!dwells_.empty() && std::get<0>(*dwells_.begin()) <= wall_ms) {
        // The entry is copied out before it is erased, as the names are used below.
        const auto [due_ms, tid, arrived_ms] = *dwells_.begin();
        dwells_.erase(dwells_.begin());
        const auto found = tags_.find(tid);
        // The entry is stale if the tag left, or came back or moved and so has a stay with another
        // arrival.
        if (found == tags_.end() || !found->second.stay ||
            found->second.stay->arrived_ms != arrived_ms || found->second.dwell_said) {
            continue;
        }
        Tag &tag = found->second;
        if (tag.unknown_since_ms) {
            continue; // said when seen again, if it still stands there
        }
        tag.dwell_said = true;
        // The event carries the moment the limit was reached, not that of the tick: arrival 1000
        // and a limit of 600 give 1600, even when said at 1700.
        emit(site_event(SiteEventKind::dwell, tid, tag.stay->epc, tag.stay->zone, tag.stay->reader,
                        due_ms, arrived_ms),
             out);
    }
    sweep();
    return out;
}

// The monotonic time at which tick next has something to do, or nothing if no grace or dwell is
// waiting. It can already lie in the past, which means at once.
std::optional<std::int64_t> Site::next_wake() const {
    std::optional<std::int64_t> wake;
    const auto sooner = [&](std::int64_t at) { wake = wake ? std::min(*wake, at) : at; };
    for (const auto &[name, r] : readers_) {
        if (r.back_mono_ms) {
            sooner(*r.back_mono_ms + config_.grace_ms);
        }
    }
    if (!dwells_.empty() && newest_ms_) {
        // Dwells are due in wall time and are converted through the clock's base: with 1000 at
        // mono 50, one due at 1600 wakes at mono 650.
        sooner(newest_mono_ms_ + (std::get<0>(*dwells_.begin()) - *newest_ms_));
    }
    return wake;
}

SiteFigures Site::figures(std::int64_t wall_now_ms) const {
    SiteFigures figures;
    for (const auto &[tid, tag] : tags_) {
        if (!tag.stay) {
            continue;
        }
        // A tag counts either as unknown or in its zone, so the zones' numbers leave out tags
        // whose readers are lost.
        if (tag.unknown_since_ms) {
            ++figures.unknown;
        } else {
            ++figures.zones[tag.stay->zone];
        }
    }
    for (const auto &[name, r] : readers_) {
        figures.readers.push_back({name, r.state, r.lost, r.missed, r.refused});
    }
    figures.refused_elsewhere = refused_elsewhere_;
    if (newest_stamp_ms_) {
        // Measured from the highest stamp as written, not from the running clock, so it grows
        // while readers are silent. It is negative when a stamp is ahead of the caller's clock.
        figures.lag_ms = wall_now_ms - *newest_stamp_ms_;
    }
    return figures;
}

// The pointer leads into the tag's own stay, so it is good only until the next input or tick.
const Stay *Site::open_stay(const std::string &tid) const {
    const auto found = tags_.find(tid);
    return found == tags_.end() || !found->second.stay ? nullptr : &*found->second.stay;
}

// Nothing is returned both for a tag without an open stay and for one whose place is known;
// open_stay tells them apart.
std::optional<std::int64_t> Site::unknown_since(const std::string &tid) const {
    const auto found = tags_.find(tid);
    if (found == tags_.end() || !found->second.stay) {
        return std::nullopt;
    }
    return found->second.unknown_since_ms;
}

} // namespace inventory
