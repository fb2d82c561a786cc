/*
 * Answers one JSON question about a tag or a place with one JSON text, from the store and, for
 * where, from what now_of tells. answer_query hands the bytes to answered, which parses them and
 * picks where, history or at by the question's name; it gets back a finished answer or a Refused,
 * which it turns into a "refused" answer. Each handler checks its fields, then resolves the tag or
 * the place, then reads the stays, and a store error on the way becomes a "failed" answer. Nothing
 * is kept between calls.
 */
#include "site_query.h"

#include "answer_fields.h"
#include "input.h"
#include "questions.h"
#include "when.h"
#include "zones.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace inventory {

namespace {

using nlohmann::json;

// The answers' own fields, beside answer_fields.h's.
namespace reply {
constexpr const char *QUESTION = "question";
constexpr const char *ANSWER = "answer";
constexpr const char *REASON = "reason";
constexpr const char *STAY = "stay";
constexpr const char *UNKNOWN_SINCE = "unknown_since";
constexpr const char *CANDIDATES = "candidates";
constexpr const char *MORE = "more";
constexpr const char *PAGE = "page";
constexpr const char *PAGES = "pages";
constexpr const char *TOTAL = "total";
} // namespace reply

// The questions' own fields.
namespace asked {
constexpr const char *TAG = "tag";
} // namespace asked

// What `answer` says.
namespace kind {
constexpr const char *FOUND = "found";
constexpr const char *NONE = "none";
constexpr const char *AMBIGUOUS = "ambiguous";
constexpr const char *REFUSED = "refused";
constexpr const char *BUSY = "busy";
constexpr const char *FAILED = "failed";
} // namespace kind

// The question's name as asked, when it is a short text: it goes back in
// the answer, and a question may be anything.
constexpr std::size_t QUESTION_NAME_MAX = 16;

// A question that cannot be answered: the answer that says so.
struct Refused {
    std::string reason;
};

// Gives null for whatever is not an object with a short text under "question", so it can be called
// on a question that was never parsed.
json echo(const json &question) {
    if (question.is_object()) {
        const auto name = question.find(reply::QUESTION);
        if (name != question.end() && name->is_string() && name->get_ref<const std::string &>().size() <= QUESTION_NAME_MAX) {
            return *name;
        }
    }
    return nullptr;
}

json reply_of(const json &question, const char *answer) {
    json out = json::object();
    out[reply::QUESTION] = echo(question);
    out[reply::ANSWER] = answer;
    return out;
}

json with_reason(json out, std::string reason) {
    out[reply::REASON] = std::move(reason);
    return out;
}

// A text field of at most max characters, or the refusal that says why not.
std::variant<std::string, Refused> text_field(const json &question, const char *name, std::size_t max) {
    const auto found = question.find(name);
    if (found == question.end() || !found->is_string()) {
        return Refused{std::string("\"") + name + "\" is not a text"};
    }
    const auto &text = found->get_ref<const std::string &>();
    // The length is counted in bytes of UTF-8, so a two-byte letter counts twice.
    if (text.size() > max) {
        return Refused{std::string("\"") + name + "\" is longer than " + std::to_string(max) + " characters"};
    }
    return text;
}

// A time field (ISO 8601, or the command line's relative forms), or
// otherwise when it is absent.
std::variant<std::int64_t, Refused> time_field(const json &question, const char *name, std::int64_t otherwise,
                                               std::int64_t wall_ms) {
    const auto found = question.find(name);
    // An explicit null counts as absent, so the nulls that history puts into its own answer for
    // since and until can be sent back as they are.
    if (found == question.end() || found->is_null()) {
        return otherwise;
    }
    if (!found->is_string()) {
        return Refused{std::string("\"") + name + "\" is not a time"};
    }
    auto parsed = parse_time(found->get_ref<const std::string &>(), wall_ms);
    if (!parsed) {
        return Refused{std::string("\"") + name + "\": " + parsed.error().text};
    }
    return parsed.value();
}

std::variant<std::size_t, Refused> page_field(const json &question) {
    const auto found = question.find(reply::PAGE);
    if (found == question.end() || found->is_null()) {
        return std::size_t{0};
    }
    // The parser calls a number unsigned when it is written as a plain non-negative integer, so
    // -1, 1.5 and "2" are each refused here.
    if (!found->is_number_unsigned()) {
        return Refused{"\"page\" is not a whole number from 0"};
    }
    const auto page = found->get<std::uint64_t>();
    // Capped at 4294967295 so that the cast keeps the value where size_t has 32 bits; paged then
    // treats it like any other page number.
    return static_cast<std::size_t>(std::min<std::uint64_t>(page, std::numeric_limits<std::uint32_t>::max()));
}

// The page's stays of all, and the fields that say where it is; a page
// beyond the last is refused (the first always exists, if empty).
std::variant<json, Refused> paged(json out, const std::vector<Stay> &all, std::size_t page) {
    // Rounds up: at 100 stays a page, 250 stays give (250 + 99) / 100 = 3 pages, 200 give 2 and
    // none gives 0, which is why the check below lets page 0 through by itself.
    const std::size_t pages = (all.size() + QUERY_PAGE_STAYS - 1) / QUERY_PAGE_STAYS;
    if (page > 0 && page >= pages) {
        return Refused{"no page " + std::to_string(page) + ": the answer has " + std::to_string(pages)};
    }
    json stays = json::array();
    // Page 2 of 250 stays runs i from 200 to 249: the bound on all.size() ends a short last page,
    // the other bound a full one.
    for (std::size_t i = page * QUERY_PAGE_STAYS; i < all.size() && i < (page + 1) * QUERY_PAGE_STAYS; ++i) {
        stays.push_back(stay_json(all[i]));
    }
    out[field::STAYS] = std::move(stays);
    out[reply::PAGE] = page;
    out[reply::PAGES] = pages;
    out[reply::TOTAL] = all.size();
    return out;
}

// The tag a question names, or its answer: none, ambiguous, or failed.
std::variant<Tag, json> tag_of(const json &question, Store &store, const std::string &text) {
    auto resolved = resolve_tag(store, text);
    if (!resolved) {
        return with_reason(reply_of(question, kind::FAILED), resolved.error().text);
    }
    Resolution &r = resolved.value();
    // What the resolution carries decides the answer: a tag is used, no tag and no candidates is
    // "none", and candidates without a tag are "ambiguous" and go back as a list to choose from.
    if (r.tag) {
        return *r.tag;
    }
    if (r.candidates.empty()) {
        return with_reason(reply_of(question, kind::NONE), r.reason);
    }
    json out = with_reason(reply_of(question, kind::AMBIGUOUS), r.reason);
    json candidates = json::array();
    for (const Tag &tag : r.candidates) {
        candidates.push_back(json{{field::TID, tag.tid}, {field::EPC, tag.epc}});
    }
    out[reply::CANDIDATES] = std::move(candidates);
    out[reply::MORE] = r.more;
    return out;
}

using Answered = std::variant<json, Refused>;

// Takes the stay from now_of when the core has an open one, otherwise the latest in the store,
// which may have ended. A tag that has gone is therefore still "found", with its last stay; "none"
// is left for a tag that has no stay in either.
Answered where(const json &question, Store &store, const TagNowOf &now_of) {
    auto text = text_field(question, asked::TAG, MAX_TAG_ID);
    if (auto *refused = std::get_if<Refused>(&text)) {
        return *refused;
    }
    auto tag = tag_of(question, store, std::get<std::string>(text));
    if (auto *answer = std::get_if<json>(&tag)) {
        return std::move(*answer);
    }
    const Tag &one = std::get<Tag>(tag);
    // The core's open stay is the latest; the store's may be a batch behind.
    TagNow now = now_of(one.tid);
    std::optional<Stay> stay = std::move(now.open);
    if (!stay) {
        // The loss of the readers belongs to the core's open stay. Without one, the stay shown
        // comes from the store, so unknown_since must go out as null.
        now.unknown_since_ms.reset();
        auto latest = store.latest_stay(one.tid);
        if (!latest) {
            return with_reason(reply_of(question, kind::FAILED), latest.error().text);
        }
        stay = std::move(latest.value());
    }
    if (!stay) {
        return with_reason(reply_of(question, kind::NONE), "no stay of the tag " + one.tid + " is kept");
    }
    json out = reply_of(question, kind::FOUND);
    out[field::TID] = one.tid;
    // The EPC of the stay itself comes first; the tag's own is used when the stay has an empty
    // one.
    out[field::EPC] = stay->epc.empty() ? one.epc : stay->epc;
    out[reply::STAY] = stay_json(*stay);
    out[reply::UNKNOWN_SINCE] = now.unknown_since_ms ? json(format_time(*now.unknown_since_ms)) : json(nullptr);
    return out;
}

Answered history(const json &question, Store &store, std::int64_t wall_ms) {
    auto text = text_field(question, asked::TAG, MAX_TAG_ID);
    // An absent bound becomes the least or the greatest 64-bit number, so that the store needs no
    // separate query for a range without a start or an end.
    auto since = time_field(question, field::SINCE, std::numeric_limits<std::int64_t>::min(), wall_ms);
    auto until = time_field(question, field::UNTIL, std::numeric_limits<std::int64_t>::max(), wall_ms);
    auto page = page_field(question);
    // The fields are checked before the tag is looked up, so a malformed question costs no read of
    // the store. With several bad fields the first in this list is the one told.
    for (const Refused *refused : {std::get_if<Refused>(&text), std::get_if<Refused>(&since),
                                   std::get_if<Refused>(&until), std::get_if<Refused>(&page)}) {
        if (refused != nullptr) {
            return *refused;
        }
    }
    auto tag = tag_of(question, store, std::get<std::string>(text));
    if (auto *answer = std::get_if<json>(&tag)) {
        return std::move(*answer);
    }
    const Tag &one = std::get<Tag>(tag);
    const std::int64_t since_ms = std::get<std::int64_t>(since);
    const std::int64_t until_ms = std::get<std::int64_t>(until);
    // Reads every stay in the range, and paged cuts the page out afterwards: that is how the
    // answer knows its total. Asking for the next page runs the whole query again.
    auto stays = store.history(one.tid, since_ms, until_ms);
    if (!stays) {
        return with_reason(reply_of(question, kind::FAILED), stays.error().text);
    }
    json out = reply_of(question, kind::FOUND);
    out[field::TID] = one.tid;
    out[field::EPC] = one.epc;
    // Not asked: all of it, said as null rather than as the ends of time.
    const auto said = [](std::int64_t ms, std::int64_t otherwise) {
        return ms == otherwise ? json(nullptr) : json(format_time(ms));
    };
    out[field::SINCE] = said(since_ms, std::numeric_limits<std::int64_t>::min());
    out[field::UNTIL] = said(until_ms, std::numeric_limits<std::int64_t>::max());
    return paged(std::move(out), stays.value(), std::get<std::size_t>(page));
}

Answered at(const json &question, Store &store, std::int64_t wall_ms) {
    auto place = text_field(question, field::PLACE, MAX_NAME);
    auto time = time_field(question, field::TIME, wall_ms, wall_ms);
    auto page = page_field(question);
    for (const Refused *refused :
         {std::get_if<Refused>(&place), std::get_if<Refused>(&time), std::get_if<Refused>(&page)}) {
        if (refused != nullptr) {
            return *refused;
        }
    }
    const std::string &name = std::get<std::string>(place);
    auto found = store.find_place(name);
    if (!found) {
        return with_reason(reply_of(question, kind::FAILED), found.error().text);
    }
    // An unknown name is "none", while a known place with no stays at that time is "found" with an
    // empty first page.
    if (!found.value()) {
        return with_reason(reply_of(question, kind::NONE), "no zone or reader named " + name + " in the store");
    }
    const std::int64_t time_ms = std::get<std::int64_t>(time);
    auto stays = store.at(*found.value(), time_ms);
    if (!stays) {
        return with_reason(reply_of(question, kind::FAILED), stays.error().text);
    }
    json out = reply_of(question, kind::FOUND);
    out[field::PLACE] = name;
    out[field::KIND] = found.value()->kind == Place::Kind::zone ? "zone" : "reader";
    out[field::TIME] = format_time(time_ms);
    return paged(std::move(out), stays.value(), std::get<std::size_t>(page));
}

// question is also an output: it holds the parsed object by the time a handler can refuse, so that
// answer_query can echo the name, and stays null when the text is too long or not an object.
Answered answered(std::string_view text, Store &store, const TagNowOf &now_of, std::int64_t wall_ms,
                  json &question) {
    if (text.size() > QUERY_BYTES) {
        return Refused{"a question of " + std::to_string(text.size()) + " bytes, above " +
                       std::to_string(QUERY_BYTES)};
    }
    // The false makes malformed text a discarded value instead of an exception, so arbitrary bytes
    // end in a refusal.
    question = json::parse(text, nullptr, false);
    if (question.is_discarded() || !question.is_object()) {
        question = nullptr;
        return Refused{"not a JSON object"};
    }
    // A missing or overlong name comes back as null, which equals none of the three texts below
    // and so reaches the last refusal.
    const json name = echo(question);
    if (name == "where") {
        return where(question, store, now_of);
    }
    if (name == "history") {
        return history(question, store, wall_ms);
    }
    if (name == "at") {
        return at(question, store, wall_ms);
    }
    return Refused{"no such question: where, history or at"};
}

} // namespace

std::string query_topic(const std::string &prefix) { return prefix + "/site/query"; }

bool answerable(const std::string &prefix, std::string_view response_topic) {
    const std::string under = prefix + "/site/answers/";
    // At least one character must follow the prefix. With the prefix "p", "p/site/answers/kiosk"
    // passes, "p/site/answers/" fails on its size and "p/site/statuses/kiosk" on the comparison.
    if (response_topic.size() <= under.size() || response_topic.substr(0, under.size()) != under) {
        return false;
    }
    const std::string_view rest = response_topic.substr(under.size());
    // rest has at least one character here, so front() is valid. A leading slash would leave the
    // level after answers empty, the one that names the account; MQTT allows neither wildcards nor
    // a NUL in a topic that is published to.
    return rest.front() != '/' && rest.find_first_of("+#") == std::string_view::npos &&
           rest.find('\0') == std::string_view::npos;
}

std::string answer_query(std::string_view text, Store &store, const TagNowOf &now_of, std::int64_t wall_ms) {
    json question = nullptr;
    Answered result = answered(text, store, now_of, wall_ms, question);
    if (auto *refused = std::get_if<Refused>(&result)) {
        return with_reason(reply_of(question, kind::REFUSED), std::move(refused->reason)).dump();
    }
    std::string out = std::get<json>(result).dump();
    if (out.size() > QUERY_ANSWER_BYTES) {
        // Not reached with what the store holds (see QUERY_PAGE_STAYS); an
        // answer never goes out larger all the same.
        return with_reason(reply_of(question, kind::FAILED),
                           "the answer is larger than " + std::to_string(QUERY_ANSWER_BYTES) + " bytes")
            .dump();
    }
    return out;
}

// Parses the question for its name alone and does not touch the store. A text above QUERY_BYTES is
// not parsed, so its answer has null for the name.
std::string busy_answer(std::string_view text) {
    json question = nullptr;
    if (text.size() <= QUERY_BYTES) {
        question = json::parse(text, nullptr, false);
    }
    if (question.is_discarded()) {
        question = nullptr;
    }
    return reply_of(question, kind::BUSY).dump();
}

} // namespace inventory
