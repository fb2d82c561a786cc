// The command line's four questions as calls over a Store, and their
// answers as text: a table of aligned columns, or JSON. They read the store
// only; the command line prints the text and maps the result to its exit
// status.
#pragma once

#include "result.h"
#include "store.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inventory {

enum class Format { table, json };

enum class Found {
    answered, // the text is the answer (an empty list included)
    nothing,  // no such tag or place, or a prefix of several tags: the text says which
};

struct Answer {
    Found found = Found::answered;
    std::string text; // ends with a newline
};

// How many candidates an ambiguous prefix lists.
inline constexpr std::size_t CANDIDATES_LISTED = 10;

// The tag a text names: its whole TID or EPC, or the start of one tag's.
struct Resolution {
    std::optional<Tag> tag;      // the one tag it names
    std::vector<Tag> candidates; // else the tags it starts, at most CANDIDATES_LISTED
    bool more = false;           // and there are more of them
    std::string reason;          // why it names no one tag
};
common::Result<Resolution> resolve_tag(Store &store, std::string_view text);

// A stay as the answers' JSON writes it.
nlohmann::json stay_json(const Stay &stay);

// Where the tag is: its open stay, else its last.
common::Result<Answer> where(Store &store, std::string_view tag, Format format);
// The tag's stays that overlap [since_ms, until_ms], oldest first.
common::Result<Answer> history(Store &store, std::string_view tag, std::int64_t since_ms, std::int64_t until_ms,
                               Format format);
// What was at the place (a zone, else a reader of that name) at time_ms.
common::Result<Answer> at(Store &store, const std::string &place, std::int64_t time_ms, Format format);
// The tags in each zone now.
common::Result<Answer> zones(Store &store, Format format);

} // namespace inventory
