/*
 * Turns the bridge's figures into compact JSON text, with keys in the order they are written
 * because Json is the ordered variant. Sightings are put together by hand from the put_ helpers;
 * the other messages build a Json value and dump it. tag_json supplies the part that events and
 * present pages share. Frame, status and will messages dump with the replace handler, so a byte
 * that is not UTF-8 cannot make them throw.
 */
#include "messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace bridge {

namespace {

using Json = nlohmann::ordered_json;

// True when text can stand between quotes unchanged. Control bytes, quotes and backslashes need an
// escape, and bytes from 0x80 up need the library's UTF-8 check. 0x7F passes, as the library
// leaves it alone too; empty text passes and gives "".
bool plain_json_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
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

void put_json_number(std::string &out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and ec needs no test.
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

// The unsigned twin: a value above 9223372036854775807 would come out negative through the signed
// one. 18446744073709551615 also takes 20 characters.
void put_json_number(std::string &out, std::uint64_t value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

// Times are written as the figures hold them, so a caller that wants them in line with the present
// clock passes restated figures, as present_page_json does.
Json tag_json(const TagFigures &tag) {
    return Json{{"tid", tag.tid},
                {"epc", tag.epc},
                {"first_seen", common::iso_time(tag.first_seen_ms)},
                {"last_seen", common::iso_time(tag.last_seen_ms)},
                {"count", tag.count},
                {"rssi", tag.rssi},
                {"rssi_max", tag.rssi_max}};
}

} // namespace

std::string sighting_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                          const Sighting &sighting) {
    // Built directly, one allocation: the bridge makes one for every sighting.
    // The same bytes as the JSON library's compact form, keys in this order.
    std::string out;
    // Keys and punctuation take 47 bytes, two quoted 24-digit ids 52 and an rssi such as -61
    // three: 102 in all. That leaves 58 for the quoted run id, seq and time; longer values only
    // make the string grow.
    out.reserve(160);
    out += R"({"run":)";
    put_json_string(out, run.run);
    out += R"(,"seq":)";
    put_json_number(out, seq);
    // The quotes around the time are in the literals, opening here and closing before "tid";
    // put_json_string adds its own.
    out += R"(,"time":")";
    common::put_iso_time(out, time_ms);
    out += R"(","tid":)";
    put_json_string(out, sighting.tid);
    out += R"(,"epc":)";
    put_json_string(out, sighting.epc);
    out += R"(,"rssi":)";
    // A plain int converts equally well to both overloads and would not compile; the cast picks
    // the signed one.
    put_json_number(out, std::int64_t{sighting.rssi});
    out += '}';
    return out;
}

std::string frame_json(const RunInfo &run, std::uint64_t seq, std::int64_t time_ms,
                       std::string_view line) {
    // A line that is not UTF-8 (it never is from the monitor) still makes
    // valid JSON: bad bytes become U+FFFD.
    return Json{{"run", run.run}, {"seq", seq}, {"time", common::iso_time(time_ms)}, {"line", line}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_json(const RunInfo &run, const Event &event) {
    Json json{{"event", event.kind == EventKind::arrived ? "arrived" : "departed"},
              {"run", run.run},
              {"seq", event.seq},
              {"event_seq", event.number},
              {"time", common::iso_time(event.time_ms)}};
    // The tag's keys go in after the five above. The two sets share no key, so nothing is
    // overwritten; a key added to either has to keep it so.
    json.update(tag_json(event.tag));
    return json.dump();
}

std::string present_summary_json(const RunInfo &run, const common::Instant &now,
                                 const PresentPages &pages) {
    return Json{{"run", run.run},
                {"time", common::iso_time(now.wall_ms)},
                {"count", pages.count()},
                {"pages", pages.pages()},
                {"complete", pages.complete()}}
        .dump();
}

std::string present_page_json(const RunInfo &run, const common::Instant &now, std::size_t number,
                              const std::vector<TagFigures *> &tags,
                              std::optional<std::int64_t> lost_since_mono_ms) {
    // An explicit array, since a default Json is null and a page without tags would then say null
    // instead of [].
    Json list = Json::array();
    // Worked out once, as each tag on the page carries the same text. Without a value the key is
    // left out, not set to null.
    const std::optional<std::string> lost_since =
        lost_since_mono_ms
            ? std::optional(common::iso_time(common::wall_of(now, *lost_since_mono_ms)))
            : std::nullopt;
    for (const TagFigures *tag : tags) {
        // The page's figures are read through a pointer to const and stay as they are; only this
        // entry gets the restated times.
        Json entry = tag_json(restated(*tag, now));
        if (lost_since) {
            entry["lost_since"] = *lost_since;
        }
        list.push_back(std::move(entry));
    }
    return Json{{"run", run.run},
                {"time", common::iso_time(now.wall_ms)},
                {"page", number},
                {"tags", std::move(list)}}
        .dump();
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
    // Reached only by a value outside the enumerators. With no default in the switch, the compiler
    // can warn when a state is added but not named.
    return "connecting";
}

std::string status_json(const RunInfo &run, const common::Instant &now, const Status &status,
                        const Counters &counters, BrokerState broker) {
    Json json{{"state", state_name(status.state())},
              {"time", common::iso_time(now.wall_ms)},
              {"since", common::iso_time(common::wall_of(now, status.since_mono_ms()))},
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
    // Both keys are optional: they appear only once the monitor has ended and its ending is known,
    // and each only if it has a value. A reader of the status has to cope with neither being
    // there.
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

// The state goes through state_name as in status_json, so a subscriber finds the same key with the
// same kind of value in both.
std::string will_json(const RunInfo &run) {
    return Json{{"state", state_name(State::offline)}, {"reader", run.reader}, {"run", run.run}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

} // namespace bridge
