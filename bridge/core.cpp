/*
 * Turns the monitor's text lines into typed values, follows which tags are present and what state
 * the reader is in, and builds the JSON messages. parse_line() classifies a line; Status::line()
 * moves the state by its kind, Presence::sighted() books a sighting and returns an event for a new
 * tag, and Presence::expire() returns the departures. Time comes in as an Instant, which
 * Stamps::at() makes from the two clocks: intervals run on the monotonic half, so a change of the
 * wall clock does not make tags leave.
 */
#include "core.h"

#include "lines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace bridge {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t MS_PER_DAY = 86'400'000;
constexpr std::string_view PRESENT_PREFIX = QUORVIN_LINE_PRESENT_TID;
constexpr std::string_view EPC_PREFIX = QUORVIN_LINE_EPC;
constexpr std::string_view RSSI_PREFIX = QUORVIN_LINE_RSSI;
constexpr std::string_view HEX_DIGITS = QUORVIN_LINE_HEX_DIGITS;
constexpr std::size_t ID_DIGITS = QUORVIN_LINE_ID_DIGITS;

// Days since 1970-01-01 to the proleptic Gregorian date (the civil calendar
// algorithm of H. Hinnant), so that no time zone or locale is consulted.
struct Date {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
// Counts from 1 March of year 0, so that a leap day is the last day of its year. Day 0 becomes
// 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year, month index 10,
// which gives 1 January 1970.
Date civil_from_days(std::int64_t days) {
    days += 719468;
    // Rounds down for negative days too, where plain division would round towards zero; doe then
    // stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0; any five in a row from there have 153 days, which the formula
    // spreads over them.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, hence the extra 1.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Pads with zeros on the left: 7 at width 3 gives 007. A value wider than the width is written in
// full, not cut.
void put_digits(std::string &out, std::int64_t value, int width) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    const auto length = static_cast<int>(end - buffer.data());
    out.append(static_cast<std::size_t>(std::max(0, width - length)), '0');
    out.append(buffer.data(), end);
}

// True for an empty text, so take_id() checks the length first.
bool upper_hex(std::string_view text) {
    return text.find_first_not_of(HEX_DIGITS) == std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr() stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Takes prefix and 24 upper-case hex digits off the front of text.
std::optional<std::string_view> take_id(std::string_view &text, std::string_view prefix) {
    if (!starts_with(text, prefix)) {
        return std::nullopt;
    }
    const std::string_view id = text.substr(prefix.size(), ID_DIGITS);
    if (id.size() != ID_DIGITS || !upper_hex(id)) {
        return std::nullopt;
    }
    text.remove_prefix(prefix.size() + ID_DIGITS);
    return id;
}

// All or nothing: TID, EPC and RSSI must follow one another with nothing after the number. The
// view is taken by value, so parse_line() still has the whole line for its other tests.
std::optional<Sighting> parse_present(std::string_view text) {
    const auto tid = take_id(text, PRESENT_PREFIX);
    const auto epc = tid ? take_id(text, EPC_PREFIX) : std::nullopt;
    if (!epc || !starts_with(text, RSSI_PREFIX)) {
        return std::nullopt;
    }
    text.remove_prefix(RSSI_PREFIX.size());
    // A sign only as '-', then digits to the end: what the monitor prints.
    const std::string_view digits = text.starts_with(QUORVIN_LINE_MINUS) ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int rssi = 0;
    // The digits are already checked, so what can still fail here is the range: 99999999999 does
    // not fit an int and the line is not a sighting.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rssi);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return Sighting{std::string(*tid), std::string(*epc), rssi};
}

bool plain_json_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // char may be signed; without the cast bytes from 0x80 up could be negative and fail or
        // pass the wrong comparison.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
}

// A JSON string. The sighting's texts (hex digits, the run id) never need
// escaping; anything else goes through the JSON library.
void put_json_string(std::string &out, std::string_view text) {
    if (plain_json_text(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// The longest 64-bit value, signed or unsigned, takes 20 characters, so 24 are enough and the
// conversion cannot run out of room.
void put_json_number(std::string &out, std::int64_t value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

void put_json_number(std::string &out, std::uint64_t value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

// Keys come out in the order written, because Json is the ordered kind. Times are taken as stored;
// a caller that needs them in line with a later clock passes the tag through restated() first.
Json tag_json(const TagFigures &tag) {
    return Json{{"tid", tag.tid},
                {"epc", tag.epc},
                {"first_seen", iso_time(tag.first_seen_ms)},
                {"last_seen", iso_time(tag.last_seen_ms)},
                {"count", tag.count},
                {"rssi", tag.rssi},
                {"rssi_max", tag.rssi_max}};
}

} // namespace

void put_iso_time(std::string &out, std::int64_t wall_ms) {
    std::int64_t days = wall_ms / MS_PER_DAY;
    std::int64_t in_day = wall_ms % MS_PER_DAY;
    // Division rounds towards zero, so a time before 1970 needs a day borrowed: -1 ms becomes day
    // -1 with 86399999 ms in it, 1969-12-31T23:59:59.999Z.
    if (in_day < 0) {
        in_day += MS_PER_DAY;
        --days;
    }
    const Date date = civil_from_days(days);
    put_digits(out, date.year, 4);
    out += '-';
    put_digits(out, date.month, 2);
    out += '-';
    put_digits(out, date.day, 2);
    out += 'T';
    put_digits(out, in_day / 3'600'000, 2);
    out += ':';
    put_digits(out, in_day / 60'000 % 60, 2);
    out += ':';
    put_digits(out, in_day / 1000 % 60, 2);
    out += '.';
    put_digits(out, in_day % 1000, 3);
    out += 'Z';
}

std::string iso_time(std::int64_t wall_ms) {
    std::string out;
    // 24 is the exact length for a four-digit year.
    out.reserve(24);
    put_iso_time(out, wall_ms);
    return out;
}

// Stamps run on the monotonic clock plus an offset. Started at wall 10000, mono 1000, the offset
// is 9000. If wall 70000 at mono 2000 exceeds MAX_DRIFT_MS, the step is 59000 and the offset
// 68000. Wall 13000 at mono 3000 is then a step of -58000: clock_offset_ms_ drops to 10000, but
// the stamp is 71000.
Instant Stamps::at(std::int64_t wall_ms, std::int64_t mono_ms) {
    if (!clock_offset_ms_) {
        clock_offset_ms_ = wall_ms - mono_ms;
        stamp_offset_ms_ = *clock_offset_ms_;
    }
    // Measured against the last offset adopted, not the last call, so slow drift adds up until it
    // passes the limit and is then taken in as one step.
    const std::int64_t step = wall_ms - (mono_ms + *clock_offset_ms_);
    if (step > MAX_DRIFT_MS || step < -MAX_DRIFT_MS) {
        clock_offset_ms_ = wall_ms - mono_ms;
        last_step_ms_ = step;
        ++steps_;
    }
    // A step forward is followed; a step back is not, so that a run's stamps
    // never go back (a retained status older than the one before it, a
    // message stamped before the one it follows).
    stamp_offset_ms_ = std::max(stamp_offset_ms_, *clock_offset_ms_);
    return {mono_ms + stamp_offset_ms_, mono_ms};
}

// Works out both wall times again from the monotonic ones, so that they agree with the time of the
// message they go into even after a clock step.
TagFigures restated(const TagFigures &tag, const Instant &now) {
    TagFigures out = tag;
    out.first_seen_ms = wall_of(now, tag.first_seen_mono_ms);
    out.last_seen_ms = wall_of(now, tag.last_seen_mono_ms);
    return out;
}

// The sending and receiving lines are known by their beginning, the two failure lines only by
// their whole text.
Line parse_line(std::string_view text) {
    if (auto sighting = parse_present(text)) {
        return {LineKind::sighting, std::move(*sighting)};
    }
    if (starts_with(text, QUORVIN_LINE_SEND)) {
        return {LineKind::send, {}};
    }
    if (starts_with(text, QUORVIN_LINE_RECV)) {
        return {LineKind::recv, {}};
    }
    if (text == QUORVIN_LINE_CONNECT_FAILED) {
        return {LineKind::connect_failed, {}};
    }
    if (text == QUORVIN_LINE_CONNECTION_LOST) {
        return {LineKind::connection_lost, {}};
    }
    return {};
}

// Keeps three structures in step: tags_ holds the figures, by_last_seen_ orders them from least to
// most recently sighted, and places_ finds a tag's position in both by its TID. Only an arrival
// returns an event.
std::optional<Event> Presence::sighted(const Instant &now, std::uint64_t seq,
                                       const Sighting &sighting) {
    pages_.sighting(now);
    const auto found = places_.find(sighting.tid);
    const bool arrived = found == places_.end();
    Tags::iterator it;
    if (arrived) {
        it = tags_.try_emplace(sighting.tid).first;
        by_last_seen_.push_back(it);
        places_.emplace(it->first, Place{it, std::prev(by_last_seen_.end())});
    } else {
        it = found->second.tag;
        // Moves the list node to the end without copying it, so the iterator kept in places_ stays
        // valid. This keeps the order expire() relies on.
        by_last_seen_.splice(by_last_seen_.end(), by_last_seen_, found->second.in_order);
    }
    TagFigures &tag = it->second;
    tag.epc = sighting.epc;
    tag.last_seen_ms = now.wall_ms;
    tag.last_seen_mono_ms = now.mono_ms;
    tag.rssi = sighting.rssi;
    tag.last_seq = seq;
    ++tag.count;
    if (!arrived) {
        tag.rssi_max = std::max(tag.rssi_max, sighting.rssi);
        pages_.touched(tag, now);
        return std::nullopt;
    }
    tag.tid = sighting.tid;
    tag.first_seen_ms = now.wall_ms;
    tag.first_seen_mono_ms = now.mono_ms;
    // Set and not compared: a maximum taken against a starting 0 would hide negative readings such
    // as -60.
    tag.rssi_max = sighting.rssi;
    pages_.add(tag, now);
    return Event{EventKind::arrived, seq, now.wall_ms, tag};
}

// Looks only at the front and stops at the first tag not yet due, as the others were sighted no
// earlier. With leave_after_ms_ 5000, a tag last seen at 10000 and a resume at 12000, departure
// comes at 17000. During a hold nothing departs.
std::vector<Event> Presence::expire(const Instant &now) {
    std::vector<Event> gone;
    while (!held_since_mono_ms_ && !by_last_seen_.empty() &&
           now.mono_ms - std::max(by_last_seen_.front()->second.last_seen_mono_ms, resumed_mono_ms_) >=
               leave_after_ms_) {
        const Tags::iterator it = by_last_seen_.front();
        by_last_seen_.pop_front();
        places_.erase(it->first);
        pages_.remove(it->second, now);
        // The event carries the sequence number of the tag's last sighting, but the time of the
        // departure.
        gone.push_back({EventKind::departed, it->second.last_seq, now.wall_ms, restated(it->second, now)});
        // Erased last, because the steps before it still read through this iterator.
        tags_.erase(it);
    }
    return gone;
}

// A monotonic time, by the same rule as expire(): a caller waking at exactly this moment finds the
// tag due. Empty when no departure can come.
std::optional<std::int64_t> Presence::next_departure() const {
    if (by_last_seen_.empty() || held_since_mono_ms_) {
        return std::nullopt;
    }
    // The same for every tag: the least recently sighted still goes first.
    return std::max(by_last_seen_.front()->second.last_seen_mono_ms, resumed_mono_ms_) + leave_after_ms_;
}

void Presence::hold(const Instant &now) {
    // A second hold keeps the first moment, so the time of the loss does not move.
    if (held_since_mono_ms_) {
        return;
    }
    held_since_mono_ms_ = now.mono_ms;
    pages_.all_due(now); // every page now says lost_since
}

void Presence::resume(const Instant &now) {
    if (!held_since_mono_ms_) {
        return;
    }
    held_since_mono_ms_.reset();
    // Gives the tags still listed a full leave_after_ms_ from now to be sighted again, rather than
    // all departing at once after a long hold.
    resumed_mono_ms_ = now.mono_ms;
    pages_.all_due(now);
}

// Without a default case the compiler can warn when a state is added; the return at the end serves
// a value outside the enum.
const char *state_name(State state) {
    switch (state) {
    case State::connecting:
        return "connecting";
    case State::connected:
        return "connected";
    case State::lost:
        return "lost";
    case State::connect_failed:
        return "connect-failed";
    case State::ended:
        return "ended";
    case State::offline:
        return "offline";
    }
    return "offline";
}

// Returns whether the state changed. Entering the current state again leaves since_ms_ and
// since_mono_ms_ alone, so they mark when it began.
bool Status::enter(const Instant &now, State state) {
    if (state == state_) {
        return false;
    }
    state_ = state;
    since_ms_ = now.wall_ms;
    since_mono_ms_ = now.mono_ms;
    return true;
}

bool Status::line(const Instant &now, const Line &line) {
    // Counted before the state is looked at, so lines arriving after the end still show in the
    // totals.
    ++lines;
    if (line.kind == LineKind::sighting) {
        ++sightings;
    }
    // No line leads out of these two states.
    if (state_ == State::ended || state_ == State::offline) {
        return false;
    }
    switch (line.kind) {
    case LineKind::send:
        if (state_ == State::connected) {
            return false;
        }
        // The first connection is not a reconnect: send, connection lost, send gives reconnects 1.
        if (was_connected_) {
            ++reconnects;
        }
        was_connected_ = true;
        attempts = 0;
        return enter(now, State::connected);
    case LineKind::connection_lost:
        return enter(now, State::lost);
    case LineKind::connect_failed:
        // A monitor started again after the reader was lost fails to
        // connect: still lost, since the moment it was first missed.
        if (state_ == State::lost) {
            return false;
        }
        return enter(now, State::connect_failed);
    case LineKind::sighting:
    case LineKind::recv:
    case LineKind::other:
        break;
    }
    return false;
}

bool Status::missed(const Instant &now) {
    switch (state_) {
    case State::connected:
        return enter(now, State::lost);
    case State::connecting:
        // A reader that had been connected before counts as lost; one never reached counts as a
        // failed connection.
        return enter(now, was_connected_ ? State::lost : State::connect_failed);
    case State::lost:
    case State::connect_failed:
    case State::ended:
    case State::offline:
        break;
    }
    return false;
}

bool Status::ended(const Instant &now, const Ending &ending) {
    // Stored even if the state is ended already; status_json() reads it only in that state.
    ending_ = ending;
    return enter(now, State::ended);
}

bool Status::offline(const Instant &now) { return enter(now, State::offline); }

std::string sighting_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                          const Sighting &sighting) {
    // Built directly, one allocation: the bridge makes one for every sighting.
    // The same bytes as the JSON library's compact form, keys in this order.
    std::string out;
    out.reserve(160);
    out += R"({"run":)";
    put_json_string(out, run.run);
    out += R"(,"seq":)";
    put_json_number(out, seq);
    out += R"(,"time":")";
    put_iso_time(out, time_ms);
    out += R"(","tid":)";
    put_json_string(out, sighting.tid);
    out += R"(,"epc":)";
    put_json_string(out, sighting.epc);
    out += R"(,"rssi":)";
    // Widened by hand: a plain int would fit both overloads of put_json_number() equally and not
    // compile.
    put_json_number(out, std::int64_t{sighting.rssi});
    out += '}';
    return out;
}

std::string frame_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                       std::string_view line) {
    // A line that is not UTF-8 (it never is from the monitor) still makes
    // valid JSON: bad bytes become U+FFFD.
    return Json{{"run", run.run}, {"seq", seq}, {"time", iso_time(time_ms)}, {"line", line}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

// The event's own keys come first and the tag's are appended. Its times need no restating here, as
// sighted() has just set them and expire() has restated them.
std::string event_json(const RunInfo &run, const Event &event) {
    Json json{{"event", event.kind == EventKind::arrived ? "arrived" : "departed"},
              {"run", run.run},
              {"seq", event.seq},
              {"time", iso_time(event.time_ms)}};
    json.update(tag_json(event.tag));
    return json.dump();
}

std::string present_summary_json(const RunInfo &run, const Instant &now, const PresentPages &pages) {
    return Json{{"run", run.run},
                {"time", iso_time(now.wall_ms)},
                {"count", pages.count()},
                {"pages", pages.pages()},
                {"complete", pages.complete()}}
        .dump();
}

// lost_since is worked out once and put into each entry, since a hold concerns all the tags alike;
// without a hold the key is absent.
std::string present_page_json(const RunInfo &run, const Instant &now, std::size_t number,
                              const std::vector<TagFigures *> &tags, std::optional<std::int64_t> lost_since_mono_ms) {
    Json list = Json::array();
    const std::optional<std::string> lost_since =
        lost_since_mono_ms ? std::optional(iso_time(wall_of(now, *lost_since_mono_ms))) : std::nullopt;
    for (const TagFigures *tag : tags) {
        Json entry = tag_json(restated(*tag, now));
        if (lost_since) {
            entry["lost_since"] = *lost_since;
        }
        list.push_back(std::move(entry));
    }
    return Json{{"run", run.run}, {"time", iso_time(now.wall_ms)}, {"page", number}, {"tags", std::move(list)}}.dump();
}

const char *broker_state_name(BrokerState state) {
    switch (state) {
    case BrokerState::connecting:
        return "connecting";
    case BrokerState::connected:
        return "connected";
    case BrokerState::refused:
        return "refused";
    }
    return "connecting";
}

// The since time is derived from the monotonic clock at each call, so it agrees with time after a
// clock step. Text that is not UTF-8 gets replacement characters; the library would otherwise
// throw.
std::string status_json(const RunInfo &run, const Instant &now, const Status &status, const Counters &counters,
                        BrokerState broker) {
    Json json{{"state", state_name(status.state())},
              {"time", iso_time(now.wall_ms)},
              {"since", iso_time(wall_of(now, status.since_mono_ms()))},
              {"reader", run.reader},
              {"run", run.run},
              {"lines", status.lines},
              {"sightings", status.sightings},
              {"reconnects", status.reconnects},
              {"attempts", status.attempts},
              {"queued", counters.queued},
              {"dropped", counters.dropped},
              {"refused", counters.refused},
              {"clock_step_ms", counters.clock_step_ms},
              {"broker", broker_state_name(broker)}};
    // An exit status and a signal are each written only if the ending has one, so other states
    // carry neither key.
    if (status.state() == State::ended && status.ending()) {
        if (status.ending()->exit_status) {
            json["exit_status"] = *status.ending()->exit_status;
        }
        if (status.ending()->signal) {
            json["signal"] = *status.ending()->signal;
        }
    }
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Carries no time: the broker publishes a will at some later moment that cannot be known when it
// is made.
std::string will_json(const RunInfo &run) {
    return Json{{"state", state_name(State::offline)}, {"reader", run.reader}, {"run", run.run}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

} // namespace bridge
