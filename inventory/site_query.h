// The site's questions through the broker: MQTT 5 request and response on
// PREFIX/site/query, so that the broker's accounts stay the only gate to the
// inventory. A question's JSON in, its answer's JSON out, read from the
// store and from what the core knows of a tag now. It knows which response
// topics it answers to, not how a message is sent, nor when a question is
// answered: the run queues them and paces them between batches of ingest.
#pragma once

#include "stay.h"
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inventory {

// Stays in a page of an answer. A stay's JSON is at most about 560 bytes
// (TIDs and EPCs of at most 128 digits, names of at most 64 characters that
// need no escaping), so a full page stays below QUERY_ANSWER_BYTES.
inline constexpr std::size_t QUERY_PAGE_STAYS = 100;
inline constexpr std::size_t QUERY_ANSWER_BYTES = 64 * 1024;
// A question is a few dozen bytes; a larger one is refused unread.
inline constexpr std::size_t QUERY_BYTES = 1024;

std::string query_topic(const std::string &prefix);
// Whether the inventory answers to this response topic: one under
// PREFIX/site/answers/ (whose next level, the account, the broker's ACL
// lets only that account read), without wildcards. Any other is not
// answered: the inventory may write all of PREFIX/site/, and a question
// must not make it write over the site's status or events.
bool answerable(const std::string &prefix, std::string_view response_topic);

// What the core knows of a tag now: its open stay, and since when its
// every reader is lost, if they are.
struct TagNow {
    std::optional<Stay> open;
    std::optional<std::int64_t> unknown_since_ms;
};
using TagNowOf = std::function<TagNow(const std::string &tid)>;

// The answer to a question (any bytes), never larger than
// QUERY_ANSWER_BYTES. wall_ms: now, for `at` without a time.
std::string answer_query(std::string_view question, Store &store, const TagNowOf &now_of, std::int64_t wall_ms);
// The answer when too many questions wait.
std::string busy_answer(std::string_view question);

} // namespace inventory
