/*
 * Answers questions about tags, places and zones by reading a Store and turning what it returns
 * into either a text table or one line of JSON. Questions about a tag first pass the given text
 * through resolve, which wraps resolve_tag and yields either one tag or a finished Answer that
 * ends the question early. A question about a place looks its name up in the store before asking
 * for stays. Store errors are handed back unchanged, while a name that matches nothing is an
 * Answer marked Found::nothing, in plain text even when JSON was asked for. Nothing is kept
 * between calls.
 */
#include "questions.h"

#include "answer_fields.h"

#include "when.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

namespace inventory {

namespace {

using nlohmann::json;


// What an open stay's end time reads as in a table.
constexpr const char *STILL_THERE = "still there";


const char *kind_name(Place::Kind kind) { return kind == Place::Kind::zone ? "zone" : "reader"; }

// Column titles are made from the same field names that serve as JSON keys, so the two formats
// stay in step. Only a to z change, whatever the locale: "ab_1" becomes "AB_1".
std::string header(const char *name) {
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

// Columns as wide as their widest cell, two spaces apart, no trailing
// blanks.
std::string table(const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        // The list of widths only grows, and new entries start at zero, so rows may differ in
        // length.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell of a row gets no padding, which keeps line ends free of blanks.
            // Elsewhere the subtraction cannot wrap, since the width is the maximum over that
            // column: a 3-byte cell in a column 5 wide is followed by 2 + 2 = 4 blanks.
            if (i + 1 < row.size()) {
                line.append(widths[i] - row[i].size() + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

json stays_json(const std::vector<Stay> &stays) {
    json list = json::array();
    for (const Stay &stay : stays) {
        list.push_back(stay_json(stay));
    }
    return list;
}

// With no stays the table is the header line alone.
std::string stays_table(const std::vector<Stay> &stays) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({header(field::TID), header(field::EPC), header(field::ZONE), header(field::READER),
                    header(field::ARRIVED), header(field::LEFT), header(field::END), header(field::COUNT),
                    header(field::RSSI_MAX)});
    for (const Stay &stay : stays) {
        rows.push_back({stay.tid, stay.epc, stay.zone, stay.reader, format_time(stay.arrived_ms),
                        stay.left_ms ? format_time(*stay.left_ms) : STILL_THERE, end_name(stay.end),
                        std::to_string(stay.count), std::to_string(stay.rssi_max)});
    }
    return table(rows);
}

// This and the JSON overload below add the final newline. The overload for text does not, because
// table() has already ended each row with one.
Answer nothing(std::string text) { return Answer{Found::nothing, std::move(text) + "\n"}; }
Answer answered(const json &value) { return Answer{Found::answered, value.dump() + "\n"}; }
Answer answered(std::string text) { return Answer{Found::answered, std::move(text)}; }

// Compares without regard to case for A to Z only; other bytes must match exactly. The sizes are
// compared first because std::equal reads as many characters from b as a holds.
bool same_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The answer that says why a text names no one tag.
Answer unresolved(const Resolution &resolution) {
    // No candidates means the text was empty or matched nothing, so the reason stands alone.
    // Otherwise each candidate follows on a line of its own.
    if (resolution.candidates.empty()) {
        return nothing(resolution.reason);
    }
    std::string list = resolution.reason + ":";
    for (const Tag &tag : resolution.candidates) {
        list += "\n  TID " + tag.tid + "  EPC " + tag.epc;
    }
    return nothing(list);
}

// The one tag a TID or EPC (or a prefix of either) names, or the answer
// that says why there is none.
common::Result<std::variant<Tag, Answer>> resolve(Store &store, std::string_view text) {
    auto resolved = resolve_tag(store, text);
    if (!resolved) {
        return resolved.error();
    }
    if (resolved.value().tag) {
        return std::variant<Tag, Answer>(*resolved.value().tag);
    }
    return std::variant<Tag, Answer>(unresolved(resolved.value()));
}

} // namespace

// An open stay keeps its "left" key with a null value, so every stay has the same set of keys.
json stay_json(const Stay &stay) {
    return json{{field::TID, stay.tid},
                {field::EPC, stay.epc},
                {field::ZONE, stay.zone},
                {field::READER, stay.reader},
                {field::ARRIVED, format_time(stay.arrived_ms)},
                {field::LEFT, stay.left_ms ? json(format_time(*stay.left_ms)) : json(nullptr)},
                {field::END, end_name(stay.end)},
                {field::COUNT, stay.count},
                {field::RSSI_MAX, stay.rssi_max}};
}

common::Result<Resolution> resolve_tag(Store &store, std::string_view text) {
    Resolution out;
    // An empty text is a prefix of every TID and EPC, so it is turned away before the store is
    // asked.
    if (text.empty()) {
        out.reason = "no tag: an empty TID or EPC";
        return out;
    }
    // One more than will be listed is requested, so that a list that is exactly full can be told
    // from one that was cut: with a limit of 5, a sixth row proves there are more.
    auto tags = store.find_tags(text, CANDIDATES_LISTED + 1);
    if (!tags) {
        return tags.error();
    }
    std::vector<Tag> &found = tags.value();
    if (found.empty()) {
        out.reason = "no tag whose TID or EPC starts with " + std::string(text);
        return out;
    }
    // A whole TID or EPC names its tag, even if it starts another one's.
    const auto whole = [&](const Tag &tag) { return same_ascii(tag.tid, text) || same_ascii(tag.epc, text); };
    // A sole match is taken even when the text is just a prefix of it. Among several, exactly one
    // must match whole; two tags sharing the EPC given count as 2 and stay ambiguous.
    if (found.size() == 1 || std::count_if(found.begin(), found.end(), whole) == 1) {
        out.tag = found.size() == 1 ? found.front() : *std::find_if(found.begin(), found.end(), whole);
        return out;
    }
    // Has to be worked out before the resize below drops the extra row, as does the number in the
    // reason.
    out.more = found.size() > CANDIDATES_LISTED;
    out.reason = "ambiguous: " + std::string(text) + " starts the TID or EPC of " +
                 (out.more ? "more than " + std::to_string(CANDIDATES_LISTED) : std::to_string(found.size())) +
                 " tags";
    found.resize(std::min(found.size(), CANDIDATES_LISTED));
    out.candidates = std::move(found);
    return out;
}

common::Result<Answer> where(Store &store, std::string_view tag, Format format) {
    auto resolved = resolve(store, tag);
    if (!resolved) {
        return resolved.error();
    }
    if (auto *answer = std::get_if<Answer>(&resolved.value())) {
        return std::move(*answer);
    }
    const Tag &one = std::get<Tag>(resolved.value());
    auto stay = store.latest_stay(one.tid);
    if (!stay) {
        return stay.error();
    }
    // A known tag without a stay is an answer, not an error.
    if (!stay.value()) {
        return nothing("no stay of the tag " + one.tid + " is kept");
    }
    if (format == Format::json) {
        return answered(stay_json(*stay.value()));
    }
    return answered(stays_table({*stay.value()}));
}

// Unlike where, a tag with no stays in the range still counts as answered, with an empty list or a
// bare header. The bounds go to the store as given.
common::Result<Answer> history(Store &store, std::string_view tag, std::int64_t since_ms, std::int64_t until_ms,
                               Format format) {
    auto resolved = resolve(store, tag);
    if (!resolved) {
        return resolved.error();
    }
    if (auto *answer = std::get_if<Answer>(&resolved.value())) {
        return std::move(*answer);
    }
    const Tag &one = std::get<Tag>(resolved.value());
    auto stays = store.history(one.tid, since_ms, until_ms);
    if (!stays) {
        return stays.error();
    }
    if (format == Format::json) {
        return answered(json{{field::TID, one.tid},
                             {field::EPC, one.epc},
                             {field::SINCE, format_time(since_ms)},
                             {field::UNTIL, format_time(until_ms)},
                             {field::STAYS, stays_json(stays.value())}});
    }
    return answered(stays_table(stays.value()));
}

// An unknown name gives Found::nothing, whereas a known place with no stays at that time is
// answered with an empty list.
common::Result<Answer> at(Store &store, const std::string &place, std::int64_t time_ms, Format format) {
    auto found = store.find_place(place);
    if (!found) {
        return found.error();
    }
    if (!found.value()) {
        return nothing("no zone or reader named " + place + " in the store");
    }
    auto stays = store.at(*found.value(), time_ms);
    if (!stays) {
        return stays.error();
    }
    // The kind tells the reader whether the name was found as a zone or as a reader.
    if (format == Format::json) {
        return answered(json{{field::PLACE, place},
                             {field::KIND, kind_name(found.value()->kind)},
                             {field::TIME, format_time(time_ms)},
                             {field::STAYS, stays_json(stays.value())}});
    }
    return answered(stays_table(stays.value()));
}

// Zones appear in the order the store returns them, and having none still counts as answered.
common::Result<Answer> zones(Store &store, Format format) {
    auto counts = store.zones();
    if (!counts) {
        return counts.error();
    }
    if (format == Format::json) {
        json list = json::array();
        for (const ZoneCount &zone : counts.value()) {
            list.push_back(json{{field::ZONE, zone.zone}, {field::TAGS, zone.tags}});
        }
        return answered(json{{field::ZONES, list}});
    }
    std::vector<std::vector<std::string>> rows{{header(field::ZONE), header(field::TAGS)}};
    for (const ZoneCount &zone : counts.value()) {
        rows.push_back({zone.zone, std::to_string(zone.tags)});
    }
    return answered(table(rows));
}

} // namespace inventory
