// What the bridges publish, as the core takes it: a message (its topic and
// payload bytes) becomes one typed input, or a refusal that says why. The
// payloads come from the network and are treated as hostile: their size
// and nesting are bounded before parsing, every field is checked for its
// type and range, and nothing a payload holds can make this room throw or
// crash. It knows the topics' JSON (docs/mqtt.md) and nothing of what the
// inputs mean for the site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace inventory {

// Above the bridges' largest message (a present page, at most 128 KiB).
inline constexpr std::size_t MAX_PAYLOAD = 256 * 1024;
// The bridges' deepest message is a page: an object, its list, a tag.
inline constexpr int MAX_DEPTH = 8;
// The site's own topics (PREFIX/site/...) match the bridges' subscriptions
// (PREFIX/+/events): a reader cannot be named so.
inline constexpr std::string_view SITE_LEVEL = "site";

// A tag's event on PREFIX/NAME/events. TIDs and EPCs are upper-case hex.
struct TagEvent {
    std::string reader; // NAME, from the topic
    std::string run;
    std::uint64_t seq = 0;
    std::uint64_t event_seq = 0; // the event's number in its run, from 1
    std::int64_t time_ms = 0;
    std::string tid;
    std::string epc;
    std::int64_t first_seen_ms = 0;
    std::int64_t last_seen_ms = 0;
    std::uint64_t count = 0;
    int rssi = 0;
    int rssi_max = 0;
    bool operator==(const TagEvent &other) const = default;
};
struct Arrived : TagEvent {};
struct Departed : TagEvent {};

enum class ReaderState { connecting, connected, lost, connect_failed, ended, offline };

// PREFIX/NAME/status; the will carries state, reader and run only.
struct ReaderStatus {
    std::string reader;
    ReaderState state = ReaderState::connecting;
    std::string run;
    std::optional<std::int64_t> time_ms;
    std::optional<std::int64_t> since_ms;
    bool operator==(const ReaderStatus &other) const = default;
};

// PREFIX/NAME/present.
struct PresentSummary {
    std::string reader;
    std::string run;
    std::int64_t time_ms = 0;
    std::uint64_t count = 0;
    std::uint64_t pages = 0;
    bool complete = true;
    bool operator==(const PresentSummary &other) const = default;
};

struct PresentTag {
    std::string tid;
    std::string epc;
    std::int64_t first_seen_ms = 0;
    std::int64_t last_seen_ms = 0;
    std::uint64_t count = 0;
    int rssi = 0;
    int rssi_max = 0;
    std::optional<std::int64_t> lost_since_ms;
    bool operator==(const PresentTag &other) const = default;
};

// PREFIX/NAME/present/N; an empty payload is the page cleared (cleared
// true, no run).
struct PresentPage {
    std::string reader;
    std::string run;
    std::int64_t time_ms = 0;
    std::uint64_t page = 0;
    bool cleared = false;
    std::vector<PresentTag> tags;
    bool operator==(const PresentPage &other) const = default;
};

// PREFIX/NAME/sightings.
struct Sighting {
    std::string reader;
    std::string run;
    std::uint64_t seq = 0;
    std::int64_t time_ms = 0;
    std::string tid;
    std::string epc;
    int rssi = 0;
    bool operator==(const Sighting &other) const = default;
};

// A message that is nobody's business here: the site's own topics, a topic
// of a reader the inventory does not read (frames), a retained status
// cleared by an operator.
struct Ignored {
    std::string why;
    bool operator==(const Ignored &other) const = default;
};

// A message that should have been a bridge's and is not. reader is the
// topic's NAME when the topic named one.
struct Refusal {
    std::string reader;
    std::string topic;
    std::string reason;
    bool operator==(const Refusal &other) const = default;
};

using Input = std::variant<Arrived, Departed, ReaderStatus, PresentSummary, PresentPage, Sighting,
                           Ignored, Refusal>;

// prefix is the topic prefix (tag-monitor by default), without a slash.
Input parse_input(std::string_view prefix, std::string_view topic, std::string_view payload);

// The bounds a payload's numbers must keep.
inline constexpr int RSSI_MIN = -200;
inline constexpr int RSSI_MAX = 100;
inline constexpr std::size_t MAX_TAG_ID = 128; // hex digits of a TID or an EPC
inline constexpr std::size_t MAX_RUN = 64;
// A bridge uses 200 pages for 100,000 tags: a page number beyond this is
// no bridge's, and would make the core keep pages without end.
inline constexpr std::uint64_t MAX_PAGE = 4095;

} // namespace inventory
