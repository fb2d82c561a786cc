/*
 * Turns one broker message into an Input: a typed event, status, summary, page or sighting, a
 * Refusal with its reason, or Ignored. parse settles the reader and the kind from the topic alone,
 * then puts the payload through size and depth checks before the JSON parser sees it. The builder
 * for that kind reads its fields through small helpers that throw Bad at the first wrong one, and
 * parse turns that into a Refusal naming the reader. parse_input is the way in and makes other
 * standard exceptions a Refusal too. No state is kept between calls.
 */
#include "input.h"

#include "times.h"
#include "zones.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>

namespace inventory {

namespace {

using nlohmann::json;

// A field that is not what it should be: the reason names it.
struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The depth of the deepest bracket outside strings, so that a payload of
// a million '[' is refused before any parser sees it.
bool too_deep(std::string_view payload) {
    // Quotes and escapes are followed so that brackets inside a string do not count: {"a":"[[["}
    // has depth 1. Closers without an opener take the depth below zero, which is left for
    // json::parse to refuse.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : payload) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MAX_DEPTH) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// Returns a reference into object, so object must outlive its use. A field set to null counts as
// present here and is refused by the type checks of the callers.
const json &field(const json &object, const char *name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        throw Bad(std::string("no \"") + name + "\"");
    }
    return *found;
}

std::string text(const json &object, const char *name) {
    const json &value = field(object, name);
    if (!value.is_string()) {
        throw Bad(std::string("\"") + name + "\" is not a string");
    }
    return value.get<std::string>();
}

std::uint64_t whole(const json &object, const char *name, std::uint64_t min) {
    const json &value = field(object, name);
    // The parser stores a whole number without a minus sign as unsigned, so -1, 1.0 and 1e3 fail
    // here, and so does a number too large for 64 bits, which it stores as floating point.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number >= min) {
            return number;
        }
    }
    throw Bad(std::string("\"") + name + "\" is not a whole number of at least " +
              std::to_string(min));
}

int rssi(const json &object, const char *name) {
    const json &value = field(object, name);
    // Signed and unsigned whole numbers both pass this test, since an RSSI may be below zero;
    // -60.5 does not. The range is checked before the cast to int.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= RSSI_MIN && number <= RSSI_MAX) {
            return static_cast<int>(number);
        }
    }
    throw Bad(std::string("\"") + name + "\" is not an RSSI (a whole number from " +
              std::to_string(RSSI_MIN) + " to " + std::to_string(RSSI_MAX) + ")");
}

std::int64_t stamp(const json &object, const char *name) {
    const json &value = field(object, name);
    if (value.is_string()) {
        if (const auto ms = parse_stamp(value.get_ref<const std::string &>())) {
            return *ms;
        }
    }
    throw Bad(std::string("\"") + name + "\" is not a time (YYYY-MM-DDTHH:MM:SS.mmmZ)");
}

std::optional<std::int64_t> optional_stamp(const json &object, const char *name) {
    // Absent is fine, but a field that is there must be a good stamp: "time": null is refused, not
    // read as absent.
    if (!object.contains(name)) {
        return std::nullopt;
    }
    return stamp(object, name);
}

// Upper-case hex, so that a tag is one tag whatever case a bridge wrote.
std::string hex(const json &object, const char *name, bool may_be_empty) {
    std::string value = text(object, name);
    const bool hex_digits = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // all_of is true of an empty string, so emptiness needs its own test: an empty epc passes, an
    // empty tid does not.
    if (!hex_digits || value.size() > MAX_TAG_ID || (value.empty() && !may_be_empty)) {
        throw Bad(std::string("\"") + name + "\" is not hexadecimal of " +
                  (may_be_empty ? "0" : "1") + " to " + std::to_string(MAX_TAG_ID) + " digits");
    }
    std::transform(value.begin(), value.end(), value.begin(), [](char c) {
        return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return value;
}

std::string run_of(const json &object) {
    std::string run = text(object, "run");
    if (!valid_name(run) || run.size() > MAX_RUN) {
        throw Bad("\"run\" is not a run id");
    }
    return run;
}

TagEvent tag_event(const json &object, const std::string &reader) {
    TagEvent event;
    event.reader = reader;
    event.run = run_of(object);
    event.seq = whole(object, "seq", 1);
    event.event_seq = whole(object, "event_seq", 1);
    event.time_ms = stamp(object, "time");
    event.tid = hex(object, "tid", false);
    event.epc = hex(object, "epc", true);
    event.first_seen_ms = stamp(object, "first_seen");
    event.last_seen_ms = stamp(object, "last_seen");
    event.count = whole(object, "count", 1);
    event.rssi = rssi(object, "rssi");
    event.rssi_max = rssi(object, "rssi_max");
    if (event.first_seen_ms > event.last_seen_ms || event.last_seen_ms > event.time_ms) {
        throw Bad("not first_seen <= last_seen <= time");
    }
    return event;
}

Input event_of(const json &object, const std::string &reader) {
    const std::string kind = text(object, "event");
    if (kind == "arrived") {
        return Arrived{tag_event(object, reader)};
    }
    if (kind == "departed") {
        return Departed{tag_event(object, reader)};
    }
    throw Bad("\"event\" is neither arrived nor departed");
}

ReaderState state_of(const std::string &name) {
    // A name must match one of these in full and in case; an unknown state is refused, not mapped
    // to a default.
    static const std::pair<const char *, ReaderState> STATES[] = {
        {"connecting", ReaderState::connecting},
        {"connected", ReaderState::connected},
        {"lost", ReaderState::lost},
        {"connect-failed", ReaderState::connect_failed},
        {"ended", ReaderState::ended},
        {"offline", ReaderState::offline},
    };
    for (const auto &[text, state] : STATES) {
        if (name == text) {
            return state;
        }
    }
    throw Bad("\"state\" is not a reader's state");
}

Input status_of(const json &object, const std::string &reader) {
    ReaderStatus status;
    status.reader = reader;
    status.state = state_of(text(object, "state"));
    status.run = run_of(object);
    // The reader stands in both the topic and the payload, and the topic's is the one kept. A
    // mismatch is refused so that one reader's status is not filed under another.
    if (text(object, "reader") != reader) {
        throw Bad("\"reader\" is not the topic's reader");
    }
    status.time_ms = optional_stamp(object, "time");
    status.since_ms = optional_stamp(object, "since");
    return status;
}

Input summary_of(const json &object, const std::string &reader) {
    PresentSummary summary;
    summary.reader = reader;
    summary.run = run_of(object);
    summary.time_ms = stamp(object, "time");
    summary.count = whole(object, "count", 0);
    summary.pages = whole(object, "pages", 0);
    // Absent leaves the default of PresentSummary. The test also guards the [] below, which on a
    // const object needs the key to exist.
    if (object.contains("complete")) {
        const json &complete = object["complete"];
        if (!complete.is_boolean()) {
            throw Bad("\"complete\" is not true or false");
        }
        summary.complete = complete.get<bool>();
    }
    return summary;
}

Input page_of(const json &object, const std::string &reader, std::uint64_t page_number) {
    PresentPage page;
    page.reader = reader;
    page.run = run_of(object);
    page.time_ms = stamp(object, "time");
    page.page = whole(object, "page", 0);
    if (page.page != page_number) {
        throw Bad("\"page\" is not the topic's page");
    }
    const json &tags = field(object, "tags");
    if (!tags.is_array()) {
        throw Bad("\"tags\" is not a list");
    }
    page.tags.reserve(tags.size());
    // One bad tag throws and the whole page is refused: a page is taken whole or not at all.
    for (const json &entry : tags) {
        if (!entry.is_object()) {
            throw Bad("a tag of \"tags\" is not an object");
        }
        PresentTag tag;
        tag.tid = hex(entry, "tid", false);
        tag.epc = hex(entry, "epc", true);
        tag.first_seen_ms = stamp(entry, "first_seen");
        tag.last_seen_ms = stamp(entry, "last_seen");
        tag.count = whole(entry, "count", 1);
        tag.rssi = rssi(entry, "rssi");
        tag.rssi_max = rssi(entry, "rssi_max");
        tag.lost_since_ms = optional_stamp(entry, "lost_since");
        page.tags.push_back(std::move(tag));
    }
    return page;
}

Input sighting_of(const json &object, const std::string &reader) {
    Sighting sighting;
    sighting.reader = reader;
    sighting.run = run_of(object);
    sighting.seq = whole(object, "seq", 1);
    sighting.time_ms = stamp(object, "time");
    sighting.tid = hex(object, "tid", false);
    sighting.epc = hex(object, "epc", true);
    sighting.rssi = rssi(object, "rssi");
    return sighting;
}

std::optional<std::uint64_t> page_number(std::string_view text) {
    std::uint64_t number = 0;
    // from_chars takes no sign or blank for an unsigned number and stops at the first character
    // that is no digit, so "12x" is caught by end falling short and an overflow by error. "07" is
    // refused, so that a page has only one spelling in a topic.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    return number;
}

Input parse(std::string_view prefix, std::string_view topic, std::string_view payload) {
    // For the prefix a/b, the topic a/b/r1/events gives the rest r1/events, the name r1 and the
    // kind events. The size is tested first so that topic[prefix.size()] is in range; the slash
    // test keeps a/bc/r1/events out.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/') {
        return Refusal{"", std::string(topic),
                       "the topic is not under the prefix " + std::string(prefix)};
    }
    const std::string_view rest = topic.substr(prefix.size() + 1);
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name == SITE_LEVEL) {
        return Ignored{"the site's own topic"};
    }
    // The missing slash must be caught here: slash + 1 would wrap to 0 below, and kind would be
    // the whole of rest.
    if (!valid_name(name) || slash == std::string_view::npos) {
        return Refusal{"", std::string(topic), "the topic names no reader"};
    }
    const std::string reader(name);
    const std::string_view kind = rest.substr(slash + 1);
    const auto refuse = [&](std::string reason) {
        return Refusal{reader, std::string(topic), std::move(reason)};
    };

    // The kind is settled before the payload is looked at, because what an empty payload means
    // depends on it.
    enum class Kind { events, status, summary, page, sightings };
    Kind which = Kind::events;
    std::uint64_t number = 0;
    if (kind == "events") {
        which = Kind::events;
    } else if (kind == "status") {
        which = Kind::status;
    } else if (kind == "present") {
        which = Kind::summary;
    } else if (kind.starts_with("present/")) {
        // 8 is the length of "present/", so present/12 gives page 12; with nothing after the slash
        // the text is empty and page_number refuses it.
        const auto page = page_number(kind.substr(8));
        if (!page) {
            return refuse("the topic's page is not a number");
        }
        if (*page > MAX_PAGE) {
            return refuse("the topic's page is beyond " + std::to_string(MAX_PAGE));
        }
        which = Kind::page;
        number = *page;
    } else if (kind == "sightings") {
        which = Kind::sightings;
    } else {
        return Ignored{"a topic the inventory does not read"};
    }

    // An empty payload is how MQTT clears a retained message. For a page that is news, passed on
    // with cleared set and no run, time or tags filled in; for an event or a sighting it is
    // refused.
    if (payload.empty()) {
        if (which == Kind::page) {
            PresentPage cleared;
            cleared.reader = reader;
            cleared.page = number;
            cleared.cleared = true;
            return cleared;
        }
        if (which == Kind::status || which == Kind::summary) {
            return Ignored{"a retained message cleared"};
        }
        return refuse("an empty payload");
    }
    // The cheap tests come first: the size limits what too_deep must scan, and the depth limits
    // the nesting the parser meets.
    if (payload.size() > MAX_PAYLOAD) {
        return refuse("a payload of " + std::to_string(payload.size()) + " bytes, above " +
                      std::to_string(MAX_PAYLOAD));
    }
    if (too_deep(payload)) {
        return refuse("JSON nested deeper than " + std::to_string(MAX_DEPTH));
    }
    const json object = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (object.is_discarded()) {
        return refuse("not JSON");
    }
    if (!object.is_object()) {
        return refuse("not a JSON object");
    }
    // Only Bad is caught here, so its Refusal keeps the reader; other exceptions go up to
    // parse_input, whose Refusal names none.
    try {
        switch (which) {
        case Kind::events:
            return event_of(object, reader);
        case Kind::status:
            return status_of(object, reader);
        case Kind::summary:
            return summary_of(object, reader);
        case Kind::page:
            return page_of(object, reader, number);
        case Kind::sightings:
            return sighting_of(object, reader);
        }
    } catch (const Bad &bad) {
        return refuse(bad.what());
    }
    return refuse("an unknown topic");
}

} // namespace

Input parse_input(std::string_view prefix, std::string_view topic, std::string_view payload) {
    // The last guard of the room: a payload never makes it throw, even out
    // of memory.
    try {
        return parse(prefix, topic, payload);
    } catch (const std::exception &error) {
        return Refusal{"", std::string(topic), std::string("cannot be read: ") + error.what()};
    }
}

} // namespace inventory
