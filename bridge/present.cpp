/*
 * Spreads the present tags over pages and decides which retained message goes out next. Changes in
 * the set give a page or the summary a due time, kept both in its slot and in an ordered schedule;
 * next() offers pages to clear first, then the earliest item due, if the second's budget allows.
 * next() takes nothing out: the caller sends the item and then calls published(), which counts it
 * and sets its next refresh.
 */
#include "present.h"

#include <algorithm>

namespace bridge {

namespace {
constexpr std::int64_t SECOND_MS = 1'000;
// Before any monotonic time: due at once.
constexpr std::int64_t NOW = 0;
} // namespace

PresentPages::PresentPages(const PagesConfig &config) : config_(config) {
    schedule(SUMMARY, NOW); // the empty set is news at start
}

void PresentPages::schedule(Id id, std::int64_t due_ms) {
    Slot &s = slot(id);
    // The slot's old due_ms is part of the key to erase, so this comes before it is overwritten,
    // or a stale entry would stay in the schedule.
    schedule_.erase({s.due_ms, id});
    s.due_ms = due_ms;
    schedule_.insert({due_ms, id});
}

void PresentPages::changed(Id id, const common::Instant &now, std::int64_t interval_ms) {
    const Slot &s = slot(id);
    // Last sent at 5000 with an interval of 1000: due at 6000. A due time is only ever brought
    // forward here, so a slow change does not delay a quick one.
    const std::int64_t due = s.last_ms ? *s.last_ms + interval_ms : now.mono_ms;
    if (due < s.due_ms) {
        schedule(id, due);
    }
}

void PresentPages::add(TagFigures &tag, const common::Instant &now) {
    if (with_room_.empty()) {
        const std::size_t number = pages_.size();
        pages_.emplace_back();
        pages_.back().tags.reserve(config_.tags_per_page);
        with_room_.insert(number);
        // The number is in use again: a clearing still pending would delete the page's new
        // content.
        to_clear_.erase(number);
        schedule(static_cast<Id>(number), now.mono_ms);
    }
    const std::size_t number = *with_room_.begin();
    Page &page = pages_[number];
    tag.page = static_cast<std::uint32_t>(number);
    tag.place = static_cast<std::uint32_t>(page.tags.size());
    page.tags.push_back(&tag);
    if (page.tags.size() >= config_.tags_per_page) {
        with_room_.erase(number);
    }
    ++count_;
    changed(static_cast<Id>(number), now);
    changed(SUMMARY, now);
}

void PresentPages::remove(const TagFigures &tag, const common::Instant &now) {
    Page &page = pages_[tag.page];
    // The last tag of the page takes the place of the one that left.
    TagFigures *moved = page.tags.back();
    // With five tags, removing place 1 puts the tag of place 4 there; if the last tag itself
    // leaves, this changes nothing.
    page.tags[tag.place] = moved;
    moved->place = tag.place;
    page.tags.pop_back();
    with_room_.insert(tag.page);
    --count_;
    changed(static_cast<Id>(tag.page), now);
    changed(SUMMARY, now);
    // Empty pages at the end are no longer used: they are cleared. An empty
    // page below a used one stays, sent with no tags, and is filled first.
    while (!pages_.empty() && pages_.back().tags.empty()) {
        const std::size_t number = pages_.size() - 1;
        // The schedule's key is read from the page's slot, so the entry goes before the page does.
        schedule_.erase({pages_.back().slot.due_ms, static_cast<Id>(number)});
        with_room_.erase(number);
        pages_.pop_back();
        to_clear_.insert(number);
        if (too_large_.erase(number) > 0) {
            changed(SUMMARY, now);
        }
    }
}

void PresentPages::touched(const TagFigures &tag, const common::Instant &now) {
    const auto pages = static_cast<std::int64_t>(pages_.size());
    // With the defaults, 5 pages give 500 ms, raised to 1000; 30 give 3000; 200 give 20000,
    // lowered to 10000.
    changed(static_cast<Id>(tag.page), now,
            std::clamp(pages * config_.figures_ms_per_page, config_.min_interval_ms, config_.refresh_ms));
}

void PresentPages::sighting(const common::Instant &now) {
    roll_window(now.mono_ms);
    ++sightings_in_window_;
}

void PresentPages::all_due(const common::Instant &now) {
    schedule(SUMMARY, now.mono_ms);
    for (std::size_t number = 0; number < pages_.size(); ++number) {
        schedule(static_cast<Id>(number), now.mono_ms);
    }
}

void PresentPages::roll_window(std::int64_t now_ms) {
    if (now_ms < window_ms_ + SECOND_MS) {
        return;
    }
    // A window that ended a second or more ago says nothing of the second just past, so that one
    // counts as 0.
    sightings_before_ = now_ms < window_ms_ + 2 * SECOND_MS ? sightings_in_window_ : 0;
    sightings_in_window_ = 0;
    sent_in_window_ = 0;
    window_ms_ = now_ms;
}

bool PresentPages::budget_left() const {
    return sent_in_window_ < std::max(config_.min_budget, sightings_before_);
}

std::optional<PresentItem> PresentPages::next(const common::Instant &now) {
    roll_window(now.mono_ms);
    if (!budget_left()) {
        return std::nullopt;
    }
    // Clearing first: a stale page must not outlive the summary that no
    // longer counts it.
    if (!to_clear_.empty()) {
        return PresentItem{PresentItem::Kind::clear, *to_clear_.begin()};
    }
    if (schedule_.empty() || schedule_.begin()->first > now.mono_ms) {
        return std::nullopt;
    }
    // The summary's -1 sorts before the page numbers, so it goes first among items due at the same
    // time.
    const Id id = schedule_.begin()->second;
    if (id == SUMMARY) {
        return PresentItem{PresentItem::Kind::summary, 0};
    }
    return PresentItem{PresentItem::Kind::page, static_cast<std::size_t>(id)};
}

void PresentPages::published(const PresentItem &item, const common::Instant &now) {
    roll_window(now.mono_ms);
    ++sent_in_window_;
    if (item.kind == PresentItem::Kind::clear) {
        to_clear_.erase(item.page);
        return;
    }
    const Id id = item.kind == PresentItem::Kind::summary ? SUMMARY : static_cast<Id>(item.page);
    if (id != SUMMARY && item.page >= pages_.size()) {
        return; // gone meanwhile: it is among the pages to clear
    }
    slot(id).last_ms = now.mono_ms;
    schedule(id, now.mono_ms + config_.refresh_ms);
    if (id != SUMMARY && too_large_.erase(item.page) > 0) {
        changed(SUMMARY, now);
    }
}

void PresentPages::too_large(std::size_t page, const common::Instant &now) {
    if (page >= pages_.size()) {
        return;
    }
    // Must follow published() for the same page, which would otherwise take the mark in too_large_
    // away again.
    to_clear_.insert(page);
    if (too_large_.insert(page).second) {
        changed(SUMMARY, now);
    }
}

std::optional<std::int64_t> PresentPages::due_at() const {
    std::optional<std::int64_t> due;
    if (!to_clear_.empty()) {
        due = NOW;
    } else if (!schedule_.empty()) {
        due = schedule_.begin()->first;
    }
    // With the budget spent, nothing goes before the current window ends, whatever is due.
    if (due && !budget_left()) {
        due = std::max(*due, window_ms_ + SECOND_MS);
    }
    return due;
}

std::uint32_t present_expiry_s(std::int64_t leave_after_ms, const PagesConfig &config) {
    const std::int64_t ms = leave_after_ms + config.refresh_ms;
    // Rounds up to whole seconds: 20500 ms give 21.
    return static_cast<std::uint32_t>((ms + SECOND_MS - 1) / SECOND_MS);
}

} // namespace bridge
