/*
 * Reads the zone map in one pass, a statement at a time, and stops at the first bad one with its
 * file and line. Three maps that live only during the parse remember the line that named each
 * zone, reader and dwell, so that a clash can point to the earlier one. Order counts: a dwell is
 * accepted only below its zone's line. The caller gets a ZoneMap only when the whole text was
 * good.
 */
#include "zones.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

namespace inventory {

namespace {

// The words are views into line, not copies, so the text behind it must outlive them. A carriage
// return counts as a blank, so files with CRLF line ends read the same.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
            ++at;
        }
        // Blanks at the end of a line leave an empty run here, which is no word.
        if (at > start) {
            words.push_back(line.substr(start, at - start));
        }
    }
    return words;
}

std::optional<std::int64_t> duration_ms(std::string_view text) {
    // One digit and a unit at least, which also keeps number from being empty when its front() is
    // read.
    if (text.size() < 2) {
        return std::nullopt;
    }
    std::int64_t unit_ms = 0;
    switch (text.back()) {
    case 's':
        unit_ms = 1000;
        break;
    case 'm':
        unit_ms = 60'000;
        break;
    case 'h':
        unit_ms = 3'600'000;
        break;
    case 'd':
        unit_ms = 86'400'000;
        break;
    default:
        return std::nullopt;
    }
    const std::string_view number = text.substr(0, text.size() - 1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end check refuses 1.5h, where reading stops at the point. Dividing the largest value by
    // the unit tests the range without overflowing, so the product below always fits.
    if (error != std::errc{} || end != number.data() + number.size() || number.front() == '-' ||
        value <= 0 || value > std::numeric_limits<std::int64_t>::max() / unit_ms) {
        return std::nullopt;
    }
    return value * unit_ms;
}

} // namespace

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= MAX_NAME &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
           });
}

// The result refers either to the map's string or to the argument itself, so the caller must keep
// both alive while using it.
const std::string &ZoneMap::zone_of(const std::string &reader) const {
    const auto found = zone_of_reader_.find(reader);
    return found == zone_of_reader_.end() ? reader : found->second;
}

std::optional<std::int64_t> ZoneMap::dwell_limit(const std::string &zone) const {
    const auto found = dwell_ms_.find(zone);
    if (found == dwell_ms_.end()) {
        return std::nullopt;
    }
    return found->second;
}

common::Result<ZoneMap> parse_zone_map(std::string_view text, std::string_view file) {
    ZoneMap map;
    std::map<std::string, std::size_t> zone_line;
    std::map<std::string, std::size_t> reader_line;
    std::map<std::string, std::size_t> dwell_line;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline gives npos, which min turns into the end of the text; at
        // then passes the size and the loop ends.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const auto fail = [&](const std::string &what) {
            std::ostringstream out;
            out << file << ':' << number << ": " << what;
            return common::Error{out.str()};
        };
        // The cut falls at the first # even inside a word: zone dock a#b reads as zone dock a.
        // Without one, substr takes the whole line.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty()) {
            continue;
        }
        // The first word is left to the branches below, and a dwell's third to duration_ms, so
        // that a bad duration gets the message about durations.
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (!valid_name(words[i]) && !(words[0] == "dwell" && i == 2)) {
                return fail("\"" + std::string(words[i]) +
                            "\" is not a name (letters, digits, '-', '_' and '.', at most 64)");
            }
        }
        if (words[0] == "zone") {
            if (words.size() < 3) {
                return fail("a zone needs a name and at least one reader: zone NAME READER...");
            }
            const std::string zone(words[1]);
            if (const auto seen = zone_line.find(zone); seen != zone_line.end()) {
                return fail("zone " + zone + " is already named on line " +
                            std::to_string(seen->second));
            }
            // After zone dock a, the line zone a b is refused, since a would name both a reader of
            // dock and a zone. The lookup with [] adds no entry, as both reader maps are filled
            // together.
            if (const auto seen = reader_line.find(zone);
                seen != reader_line.end() && map.zone_of_reader_[zone] != zone) {
                return fail("zone " + zone + " has the name of a reader of zone " +
                            map.zone_of_reader_[zone] + " (line " + std::to_string(seen->second) +
                            ")");
            }
            for (std::size_t i = 2; i < words.size(); ++i) {
                const std::string reader(words[i]);
                // Readers are recorded as the loop goes, so one repeated within a single line, as
                // in zone dock a a, is caught too.
                if (const auto seen = reader_line.find(reader); seen != reader_line.end()) {
                    return fail("reader " + reader + " is already in zone " +
                                map.zone_of_reader_[reader] + " (line " +
                                std::to_string(seen->second) + ")");
                }
                // The same clash in the other order: the zone came first, and a later line uses
                // its name for a reader.
                if (const auto named = zone_line.find(reader);
                    named != zone_line.end() && reader != zone) {
                    std::ostringstream what;
                    what << "reader " << reader << " has the name of zone " << reader << " (line "
                         << named->second << ")";
                    return fail(what.str());
                }
                reader_line[reader] = number;
                map.zone_of_reader_[reader] = zone;
            }
            // Recorded after its readers, and only if all of them passed. A zone may hold a reader
            // of its own name, as in zone dock dock gate.
            zone_line[zone] = number;
            map.zones_.push_back(zone);
        } else if (words[0] == "dwell") {
            if (words.size() != 3) {
                return fail("a dwell is: dwell ZONE DURATION");
            }
            const std::string zone(words[1]);
            // A reader that no zone line names is refused here as well, although zone_of treats it
            // as a zone.
            if (!zone_line.contains(zone)) {
                return fail("dwell for zone " + zone + ", which no zone line above names");
            }
            if (const auto seen = dwell_line.find(zone); seen != dwell_line.end()) {
                return fail("zone " + zone + " has a dwell already on line " +
                            std::to_string(seen->second));
            }
            const auto limit = duration_ms(words[2]);
            if (!limit) {
                return fail("\"" + std::string(words[2]) +
                            "\" is not a duration (a whole number above 0 and s, m, h or d)");
            }
            dwell_line[zone] = number;
            map.dwell_ms_[zone] = *limit;
        } else {
            return fail("\"" + std::string(words[0]) + "\" is neither zone nor dwell");
        }
    }
    // An empty text, or one with only comments, also ends here: the map is empty and each reader
    // is its own zone.
    return map;
}

} // namespace inventory
