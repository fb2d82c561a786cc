/*
 * Follows one tag by folding each read into a list of per-reader averages and then deciding
 * whether the holder changes. read() drives this: it ages out old readers, updates the one that
 * spoke, picks the strongest rival still heard, and counts that rival's reads until hold() hands
 * the tag over. hold() and forget() let the caller overrule the reads, and both drop a streak that
 * no longer applies.
 */
#include "location.h"

#include <algorithm>

namespace inventory {

Location::Heard *Location::find(const std::string &reader) {
    const auto found = std::find_if(heard_.begin(), heard_.end(),
                                    [&](const Heard &h) { return h.reader == reader; });
    return found == heard_.end() ? nullptr : &*found;
}

const Location::Heard *Location::find(const std::string &reader) const {
    const auto found = std::find_if(heard_.begin(), heard_.end(),
                                    [&](const Heard &h) { return h.reader == reader; });
    return found == heard_.end() ? nullptr : &*found;
}

bool Location::read(const std::string &reader, int rssi, std::int64_t time_ms) {
    // The clock is the newest stamp seen and never runs back, so a late read cannot make other
    // readers look fresher.
    now_ms_ = std::max(now_ms_, time_ms);
    std::erase_if(heard_, [&](const Heard &h) { return now_ms_ - h.last_ms > rule_.forget_ms; });
    if (Heard *heard = find(reader)) {
        // With weight 0.3, an average of -60 and a read of -50 give -60 + 0.3 * 10 = -57.
        heard->average += rule_.weight * (rssi - heard->average);
        heard->last_ms = std::max(heard->last_ms, time_ms);
    } else {
        heard_.push_back({reader, static_cast<double>(rssi), time_ms});
    }
    if (holder_.empty()) {
        holder_ = reader;
        return true;
    }
    const Heard *held = find(holder_);
    // held is null once the holder was forgotten or aged out. That counts as silent, which also
    // keeps the margin test below from dereferencing it.
    const bool holder_silent = held == nullptr || now_ms_ - held->last_ms > rule_.silent_ms;
    const Heard *best_other = nullptr;
    for (const Heard &h : heard_) {
        if (h.reader != holder_ && now_ms_ - h.last_ms <= rule_.silent_ms &&
            (best_other == nullptr || h.average > best_other->average)) {
            best_other = &h;
        }
    }
    const bool stronger = best_other != nullptr &&
                          (holder_silent || best_other->average >= held->average + rule_.margin_db);
    if (!stronger) {
        challenger_.clear();
        streak_ = 0;
        return false;
    }
    if (challenger_ != best_other->reader) {
        challenger_ = best_other->reader;
        streak_ = 0;
    }
    // Only the challenger's own reads count: one strong read and the
    // holder's reads after it are not a handover.
    if (reader == challenger_) {
        ++streak_;
    }
    if (streak_ < rule_.reads_in_a_row) {
        return false;
    }
    // The name lives in heard_, which hold() leaves untouched, so the reference stays valid.
    hold(best_other->reader);
    return true;
}

void Location::hold(const std::string &reader) {
    holder_ = reader;
    challenger_.clear();
    streak_ = 0;
}

void Location::forget(const std::string &reader) {
    std::erase_if(heard_, [&](const Heard &h) { return h.reader == reader; });
    if (challenger_ == reader) {
        challenger_.clear();
        streak_ = 0;
    }
}

std::optional<std::string> Location::best(const std::string &except) const {
    const Heard *best = nullptr;
    for (const Heard &h : heard_) {
        if (h.reader != except && (best == nullptr || h.average > best->average)) {
            best = &h;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->reader;
}

std::optional<double> Location::average(const std::string &reader) const {
    if (const Heard *heard = find(reader)) {
        return heard->average;
    }
    return std::nullopt;
}

} // namespace inventory
