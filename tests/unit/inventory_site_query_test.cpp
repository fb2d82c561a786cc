// The site's questions through the broker, on each backend over the store
// of inventory_fixture.h: each kind of answer, pages, the core's live view
// of a tag beside the store's, refusals of what is not a question, the
// largest page against the answer's bound, and the response topics answered.
#include "inventory_backends.h"
#include "inventory_fixture.h"
#include "open_store.h"
#include "site_query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace {

using nlohmann::json;
using namespace fixture;

// Now, for questions without a time: minute 55.
const std::int64_t NOW_MS = at_minute(55);

// The live view of a core that knows nothing of the tag: neither an open stay nor a time since
// when it is unknown. With it, ask gets its answer from the store alone, which is what the tests
// want unless they pass a lookup of their own.
inventory::TagNow nothing_now(const std::string &) { return {}; }

class InventorySiteQuery : public backends::FixtureStoreTest {
  protected:
    // Puts one question to answer_query at the fixed NOW_MS and parses the reply. The size bound
    // is checked here, so it holds for the refusals and the empty lists asked through it as well
    // as for full pages. Parsing is told not to throw: text that is not JSON becomes a discarded
    // value, which fails the is_object check and prints the text.
    json ask(const std::string &question, const inventory::TagNowOf &now_of = nothing_now) {
        const std::string text = inventory::answer_query(question, *store_, now_of, NOW_MS);
        EXPECT_LE(text.size(), inventory::QUERY_ANSWER_BYTES);
        json answer = json::parse(text, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << text;
        return answer;
    }
};

// The tests that need a store run once per backend; the plain TESTs at the end call functions that
// take no store, and run once.
INSTANTIATE_TEST_SUITE_P(Backends, InventorySiteQuery, ::testing::Values(backends::SQLITE, backends::POSTGRES),
                         backends::name_of);

TEST_P(InventorySiteQuery, WhereFromTheStore) {
    // Comparing the whole object also catches a key too many or one missing. An open stay has left
    // as null, and unknown_since is present even when there is nothing to say.
    EXPECT_EQ(ask(R"({"question":"where","tag":"e2801170000002aaaa000001"})"), json::parse(R"({
        "question": "where", "answer": "found", "tid": "E2801170000002AAAA000001", "epc": "3000AAAA0001",
        "stay": {"tid": "E2801170000002AAAA000001", "epc": "3000AAAA0001", "zone": "receiving",
                 "reader": "dock-2", "arrived": "2026-12-18T00:40:00.000Z", "left": null, "end": "open",
                 "count": 43, "rssi_max": -45},
        "unknown_since": null})"));
    // A stay that ended: the last one, and no unknown.
    const json d = ask(R"({"question":"where","tag":"31A5"})");
    EXPECT_EQ(d["answer"], "found");
    EXPECT_EQ(d["stay"]["left"], "2026-12-18T01:00:00.000Z");
    // Ending as reader_lost is not the same as being unknown: the stay is closed at minute 60, so
    // unknown_since remains null.
    EXPECT_EQ(d["stay"]["end"], "reader_lost");
    EXPECT_EQ(d["unknown_since"], nullptr);
}

TEST_P(InventorySiteQuery, WhereTakesTheCoresOpenStayAndSaysSinceWhenItIsUnknown) {
    // The core's version of A's open stay is newer than the store's (a
    // batch behind), and its readers are lost.
    inventory::Stay live = A3;
    // Only these two fields differ from the stored stay, which has count 43 and reader dock-2.
    // Seeing 99 and dock-2b in the answer proves that the core's stay replaced the store's.
    live.count = 99;
    live.reader = "dock-2b";
    const auto now_of = [&](const std::string &tid) {
        // The lookup goes by TID and answers for A alone. Minute 50 is the time that comes back as
        // unknown_since.
        return tid == TID_A ? inventory::TagNow{live, at_minute(50)} : inventory::TagNow{};
    };
    const json a = ask(R"({"question":"where","tag":"E2801170000002AAAA000001"})", now_of);
    EXPECT_EQ(a["stay"]["count"], 99);
    EXPECT_EQ(a["stay"]["reader"], "dock-2b");
    EXPECT_EQ(a["unknown_since"], "2026-12-18T00:50:00.000Z");
    // Without an open stay in the core, an unknown time means nothing.
    const auto stale = [&](const std::string &) { return inventory::TagNow{std::nullopt, at_minute(50)}; };
    // D's last stay is closed and this lookup brings no open one, so the time it does bring must
    // be dropped.
    EXPECT_EQ(ask(R"({"question":"where","tag":"E2801170000002DDDD000004"})", stale)["unknown_since"], nullptr);
}

TEST_P(InventorySiteQuery, NoneAndAmbiguous) {
    EXPECT_EQ(ask(R"({"question":"where","tag":"FFFF"})"), json::parse(R"({
        "question": "where", "answer": "none", "reason": "no tag whose TID or EPC starts with FFFF"})"));
    // An ambiguous prefix gives candidates in place of stays, in order of TID, so that the asker
    // can choose one. All five tags of the fixture share this prefix, and more is false because
    // the list holds them all.
    EXPECT_EQ(ask(R"({"question":"history","tag":"E2801170000002"})"), json::parse(R"({
        "question": "history", "answer": "ambiguous",
        "reason": "ambiguous: E2801170000002 starts the TID or EPC of 5 tags", "more": false,
        "candidates": [{"tid": "E2801170000002AAAA000001", "epc": "3000AAAA0001"},
                       {"tid": "E2801170000002AAAA000002", "epc": "3000BBBB0002"},
                       {"tid": "E2801170000002CCCC000003", "epc": "31%'5F"},
                       {"tid": "E2801170000002DDDD000004", "epc": "31A5000000000004"},
                       {"tid": "E2801170000002EEEE000005", "epc": "3000AAAA0001FF"}]})"));
    EXPECT_EQ(ask(R"({"question":"at","place":"roof"})"), json::parse(R"({
        "question": "at", "answer": "none", "reason": "no zone or reader named roof in the store"})"));
}

TEST_P(InventorySiteQuery, HistoryAndAtArePagedLists) {
    // Times are echoed in normal form, so a since without milliseconds comes back with .000. An
    // until that was not given is null, and a missing page means page 0. The stays come in order
    // of arrival, and total counts them over all pages.
    EXPECT_EQ(ask(R"({"question":"history","tag":"3000BBBB","since":"2026-12-18T00:00:00Z"})"), json::parse(R"({
        "question": "history", "answer": "found", "tid": "E2801170000002AAAA000002", "epc": "3000BBBB0002",
        "since": "2026-12-18T00:00:00.000Z", "until": null,
        "page": 0, "pages": 1, "total": 2,
        "stays": [
          {"tid": "E2801170000002AAAA000002", "epc": "3000BBBB0002", "zone": "receiving", "reader": "dock-1",
           "arrived": "2026-12-18T00:05:00.000Z", "left": "2026-12-18T00:20:00.000Z", "end": "departed",
           "count": 8, "rssi_max": -45},
          {"tid": "E2801170000002AAAA000002", "epc": "3000BBBB0002", "zone": "staging", "reader": "stage-1",
           "arrived": "2026-12-18T00:25:00.000Z", "left": null, "end": "open", "count": 28, "rssi_max": -44}]})"));
    // Now is minute 55: staging holds B (open) and D (50 to 60).
    const json at = ask(R"({"question":"at","place":"staging"})");
    EXPECT_EQ(at["answer"], "found");
    EXPECT_EQ(at["kind"], "zone");
    EXPECT_EQ(at["time"], "2026-12-18T00:55:00.000Z");
    // Stops the test before the elements are indexed, since reading past the end of a const JSON
    // array is undefined.
    ASSERT_EQ(at["stays"].size(), 2U);
    EXPECT_EQ(at["stays"][0]["tid"], TID_B);
    EXPECT_EQ(at["stays"][1]["tid"], TID_D);
    // The kind tells which sort of name the place matched: staging is a zone, stage-1 a reader.
    EXPECT_EQ(ask(R"({"question":"at","place":"stage-1","time":"2026-12-18T00:15:00Z"})")["kind"], "reader");
}

TEST_P(InventorySiteQuery, ALongHistoryComesAHundredStaysAPage) {
    // 250 stays of one tag, a minute each, from minute 1000.
    inventory::Batch many;
    for (int i = 0; i < 250; ++i) {
        // Each stay ends at the minute the next begins, so the 250 stays run from minute 1000 to
        // minute 1250 without overlapping.
        many.stays.push_back(stay("E2801170000002FFFF000009", "", "receiving", "dock-1", 1000 + i, 1000 + i + 1,
                                  StayEnd::departed));
    }
    ASSERT_TRUE(store_->commit(many).ok());
    // Left open after "page": so that each use below adds the number and the closing brace.
    const std::string asked = R"({"question":"history","tag":"E2801170000002FFFF000009","page":)";
    struct Case {
        int page;
        std::size_t stays;
        std::string first_arrived;
    };
    // 250 stays at 100 a page make pages of 100, 100 and 50. Page 1 begins with stay number 100,
    // counted from 0, which arrives at minute 1100: 18 hours and 20 minutes after midnight.
    for (const Case &c : {Case{0, 100, "2026-12-18T16:40:00.000Z"}, Case{1, 100, "2026-12-18T18:20:00.000Z"},
                          Case{2, 50, "2026-12-18T20:00:00.000Z"}}) {
        const json page = ask(asked + std::to_string(c.page) + "}");
        EXPECT_EQ(page["page"], c.page);
        EXPECT_EQ(page["pages"], 3);
        EXPECT_EQ(page["total"], 250);
        ASSERT_EQ(page["stays"].size(), c.stays);
        EXPECT_EQ(page["stays"][0]["arrived"], c.first_arrived);
    }
    // Pages count from 0, so page 2 is the last of three and page 3 is refused rather than
    // answered with an empty list.
    EXPECT_EQ(ask(asked + "3}"), json::parse(R"({
        "question": "history", "answer": "refused", "reason": "no page 3: the answer has 3"})"));
    // An empty list is one page, page 0.
    const json none = ask(R"({"question":"at","place":"dock-3","time":"2026-12-18T03:00:00Z"})");
    // C left dock-3 at minute 50, so nothing is there at 03:00. Page 0 is answered although pages
    // is 0; a check that refused any page not below pages would have to let this one through.
    EXPECT_EQ(none["stays"], json::array());
    EXPECT_EQ(none["pages"], 0);
}

TEST_P(InventorySiteQuery, WhatIsNotAQuestionIsRefusedAndSaysWhy) {
    struct Case {
        std::string question;
        // What the answer's question field must hold: the name as asked, or JSON null. A JSON
        // value can express both, where a string could not.
        json echoed;
        std::string reason;
    };
    // One character above the limit for a tag, as name65 is for a place. The test of the largest
    // page uses a TID of exactly 128, which is accepted.
    const std::string tag129(129, 'A');
    const std::string name65(65, 'z');
    // The name is echoed even when it is no known question, as with "why", but a number or a name
    // of 26 characters comes back as null. In the last row the JSON around the padding takes 39
    // bytes, so 1024 spaces make 1063, and its question is null although the JSON is well formed.
    const Case cases[] = {
        {"", nullptr, "not a JSON object"},
        {"{\"question\":", nullptr, "not a JSON object"},
        {R"(["where"])", nullptr, "not a JSON object"},
        {R"({"question":"why"})", "why", "no such question: where, history or at"},
        {R"({"question":7,"tag":"A"})", nullptr, "no such question: where, history or at"},
        {R"({"question":"where-is-my-tag-now-please"})", nullptr, "no such question: where, history or at"},
        {R"({"question":"where"})", "where", "\"tag\" is not a text"},
        {R"({"question":"where","tag":12})", "where", "\"tag\" is not a text"},
        {R"({"question":"where","tag":")" + tag129 + "\"}", "where",
         "\"tag\" is longer than 128 characters"},
        {R"({"question":"at","place":")" + name65 + "\"}", "at", "\"place\" is longer than 64 characters"},
        {R"({"question":"history","tag":"A","since":"yesterday"})", "history",
         "\"since\": not a time: 'yesterday'"},
        {R"({"question":"history","tag":"A","until":5})", "history", "\"until\" is not a time"},
        {R"({"question":"at","place":"staging","page":-1})", "at", "\"page\" is not a whole number from 0"},
        {R"({"question":"at","place":"staging","page":"1"})", "at", "\"page\" is not a whole number from 0"},
        {R"({"question":"at","place":"staging","page":1.5})", "at", "\"page\" is not a whole number from 0"},
        {"{\"question\":\"where\",\"tag\":\"A\",\"pad\":\"" + std::string(1024, ' ') + "\"}", nullptr,
         "a question of 1063 bytes, above 1024"},
    };
    for (const Case &c : cases) {
        const json answer = ask(c.question);
        EXPECT_EQ(answer["answer"], "refused") << c.question;
        EXPECT_EQ(answer["question"], c.echoed) << c.question;
        const std::string reason = answer.value("reason", "");
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // test for a prefix: a reason may go on after the expected words. A missing reason reads
        // as "" and fails.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0U) << c.question << " → " << reason;
    }
}

TEST_P(InventorySiteQuery, TheLargestPageFitsTheAnswersBound) {
    // A hundred stays with the longest fields the inputs allow.
    const std::string tid(128, 'F');
    inventory::Batch large;
    // One stay more than a page holds, so the first page is full and the limit itself is tested,
    // not just the number of stays stored.
    for (int i = 0; i < 101; ++i) {
        // TID, EPC, zone and reader alone take 128 + 128 + 64 + 64 = 384 bytes a stay, or 38,400
        // for a page of 100, before keys, times and numbers. Raising the page size or these
        // lengths has to keep the whole within QUERY_ANSWER_BYTES, which ask checks.
        inventory::Stay s = stay(tid, std::string(128, 'E'), std::string(64, 'z'), std::string(64, 'r'),
                                 2000 + i, 2000 + i + 1, StayEnd::reader_lost);
        // The largest count has 19 digits, the widest a positive 64-bit number can be.
        s.count = std::numeric_limits<std::int64_t>::max();
        s.rssi_max = -100;
        large.stays.push_back(s);
    }
    ASSERT_TRUE(store_->commit(large).ok());
    const json page = ask(R"({"question":"history","tag":")" + tid + "\"}");
    EXPECT_EQ(page["answer"], "found");
    EXPECT_EQ(page["stays"].size(), inventory::QUERY_PAGE_STAYS);
}

TEST(InventorySiteQueryTopics, AnswersGoOnlyUnderTheAnswersTopic) {
    struct Case {
        const char *topic;
        bool answered;
    };
    // The topic must go on below <prefix>/site/answers/ with a level that is not empty; one such
    // level is enough. Comparing without the final slash would let answersX through. The + and #
    // are MQTT wildcards, which a topic to publish on may not contain. The status and events
    // topics are refused, so that an answer can't land among messages of another kind.
    for (const Case &c : {Case{"tm/site/answers/tag-monitor-view/page-1", true},
                          Case{"tm/site/answers/tag-monitor-view", true},
                          Case{"tm/site/answers/", false},
                          Case{"tm/site/answers", false},
                          Case{"tm/site/answers//x", false},
                          Case{"tm/site/status", false},
                          Case{"tm/site/events", false},
                          Case{"tm/dock-1/status", false},
                          Case{"other/site/answers/a/b", false},
                          Case{"tm/site/answers/a/+", false},
                          Case{"tm/site/answers/#", false},
                          Case{"tm/site/answersX/a", false}}) {
        EXPECT_EQ(inventory::answerable("tm", c.topic), c.answered) << c.topic;
    }
    EXPECT_EQ(inventory::query_topic("tm"), "tm/site/query");
}

TEST(InventorySiteQueryBusy, TheBusyAnswerEchoesTheQuestionOnly) {
    // The busy answer is made from the question's text alone, without the store, and leaves out
    // the place. Text that can't be parsed still gets an answer, with null for its question.
    EXPECT_EQ(json::parse(inventory::busy_answer(R"({"question":"at","place":"x"})")),
              json::parse(R"({"question":"at","answer":"busy"})"));
    EXPECT_EQ(json::parse(inventory::busy_answer("not json")), json::parse(R"({"question":null,"answer":"busy"})"));
}

} // namespace
