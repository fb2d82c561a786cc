// The retained present set in pages: which page a tag lives on, what a
// consumer that keeps every retained message ends up holding, the budget of
// messages per second, and the bound on a message's size.
#include "line.h"
#include "messages.h"
#include "presence.h"
#include "reader_status.h"
#include "stamps.h"
#include "present.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Kind = bridge::PresentItem::Kind;

// Three tags a page. Each step is a time, a tag sighted ("+A") or let go
// (by letting the clock pass its leave-after), and the pages that hold what
// by then, written out by hand.
TEST(PresentPages, TagsTakeTheLowestPageWithRoomAndKeepIt) {
    constexpr std::int64_t LEAVE_MS = 1000;
    bridge::Presence presence(LEAVE_MS, {.tags_per_page = 3});
    struct Step {
        std::int64_t mono_ms;
        std::vector<const char *> sighted;
        std::vector<std::set<std::string>> pages;
    };
    const std::vector<Step> steps = {
        {0, {"A", "B", "C", "D"}, {{"A", "B", "C"}, {"D"}}},
        {500, {"A", "C", "E", "F", "G"}, {{"A", "B", "C"}, {"D", "E", "F"}, {"G"}}},
        // B and D leave (last seen at 0): their places are the first free.
        {1000, {}, {{"A", "C"}, {"E", "F"}, {"G"}}},
        {1100, {"H", "I"}, {{"A", "C", "H"}, {"E", "F", "I"}, {"G"}}},
        {1400, {"A", "C", "E", "F", "H", "I"}, {{"A", "C", "H"}, {"E", "F", "I"}, {"G"}}},
        // G leaves: the last page is empty and no longer used.
        {1500, {}, {{"A", "C", "H"}, {"E", "F", "I"}}},
        {2000, {"E", "F", "I"}, {{"A", "C", "H"}, {"E", "F", "I"}}},
        // A, C and H leave: an empty page below a used one stays...
        {2400, {}, {{}, {"E", "F", "I"}}},
        {2500, {"J"}, {{"J"}, {"E", "F", "I"}}}, // ...and is filled first
        {4000, {}, {}},
    };
    std::uint64_t seq = 0;
    for (const Step &step : steps) {
        const common::Instant now{step.mono_ms, step.mono_ms};
        presence.expire(now);
        for (const char *tid : step.sighted) {
            presence.sighted(now, ++seq, {tid, "E", 0});
        }
        std::vector<std::set<std::string>> pages;
        for (std::size_t n = 0; n < presence.pages().pages(); ++n) {
            std::set<std::string> page;
            for (const bridge::TagFigures *tag : presence.pages().page(n)) {
                page.insert(tag->tid);
            }
            pages.push_back(page);
        }
        EXPECT_EQ(pages, step.pages) << "at " << step.mono_ms;
    }
}

// What a consumer holds: the retained messages as the broker keeps them,
// by topic (-1 the summary), each the tags it named.
struct Retained {
    std::size_t count = 0;
    std::size_t pages = 0;
    bool has_summary = false;
    std::map<std::size_t, std::set<std::string>> page;

    void apply(const bridge::PresentItem &item, const bridge::PresentPages &pages_now) {
        switch (item.kind) {
        case Kind::summary:
            has_summary = true;
            count = pages_now.count();
            pages = pages_now.pages();
            break;
        case Kind::page: {
            auto &tags = page[item.page];
            tags.clear();
            for (const bridge::TagFigures *tag : pages_now.page(item.page)) {
                tags.insert(tag->tid);
            }
            break;
        }
        case Kind::clear:
            page.erase(item.page);
            break;
        }
    }
};

// Tags come and go at random, many pages' worth, against a plain model of
// the set. At every step the pages hold each present tag once and no more
// tags than they may; there are never more pages than the most tags ever
// present need; and once what is due has gone, the retained messages are
// exactly the set: the summary's count and pages, every page below that
// number, none above it.
TEST(PresentPages, RetainedMessagesHoldExactlyTheSet) {
    constexpr std::size_t PER_PAGE = 7;
    constexpr std::int64_t LEAVE_MS = 400;
    const bridge::PagesConfig config{.tags_per_page = PER_PAGE, .min_interval_ms = 100, .refresh_ms = 5000};
    bridge::Presence presence(LEAVE_MS, config);
    std::map<std::string, std::int64_t> model; // TID, last seen
    Retained retained;
    std::mt19937 random(11); // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure repeats
    std::int64_t mono = 1;
    std::uint64_t seq = 0;
    std::size_t peak = 0;
    const auto drain = [&](std::int64_t at) {
        const common::Instant now{at, at};
        while (auto item = presence.pages().next(now)) {
            retained.apply(*item, presence.pages());
            presence.pages().published(*item, now);
        }
    };
    for (int step = 0; step < 20000; ++step) {
        mono += static_cast<std::int64_t>(random() % 5);
        if (random() % 500 == 0) {
            mono += LEAVE_MS; // a quiet spell: everything leaves
        }
        const common::Instant now{mono, mono};
        presence.expire(now);
        std::erase_if(model, [&](const auto &entry) { return mono - entry.second >= LEAVE_MS; });
        // Sometimes few tags, sometimes many: pages fill and empty.
        const unsigned tags = step % 4000 < 2000 ? 15 : 120;
        const std::string tid = "T" + std::to_string(random() % tags);
        presence.sighted(now, ++seq, {tid, "E", 0});
        model[tid] = mono;
        peak = std::max(peak, model.size());

        const bridge::PresentPages &pages = presence.pages();
        ASSERT_EQ(pages.count(), model.size());
        ASSERT_LE(pages.pages(), (peak + PER_PAGE - 1) / PER_PAGE);
        ASSERT_TRUE(pages.pages() == 0 || !pages.page(pages.pages() - 1).empty());
        std::set<std::string> held;
        for (std::size_t n = 0; n < pages.pages(); ++n) {
            ASSERT_LE(pages.page(n).size(), PER_PAGE);
            for (std::size_t place = 0; place < pages.page(n).size(); ++place) {
                const bridge::TagFigures *tag = pages.page(n)[place];
                ASSERT_EQ(tag->page, n);
                ASSERT_EQ(tag->place, place);
                ASSERT_TRUE(held.insert(tag->tid).second) << tag->tid << " twice";
            }
        }
        ASSERT_EQ(held.size(), model.size());
        drain(mono);

        if (step % 997 == 0) { // what is due has gone: the consumer holds the set
            drain(mono + config.min_interval_ms);
            std::set<std::string> from_retained;
            ASSERT_TRUE(retained.has_summary);
            ASSERT_EQ(retained.count, model.size()) << "at step " << step;
            ASSERT_EQ(retained.pages, pages.pages());
            for (const auto &[number, page_tags] : retained.page) {
                ASSERT_LT(number, retained.pages) << "a page not cleared";
                from_retained.insert(page_tags.begin(), page_tags.end());
            }
            ASSERT_EQ(retained.page.size(), retained.pages);
            std::set<std::string> expected;
            for (const auto &[t, seen] : model) {
                expected.insert(t);
            }
            ASSERT_EQ(from_retained, expected) << "at step " << step;
        }
    }
}

// The budget: at most max(min_budget, the sightings of the second before)
// messages in a second, whatever is due. One tag a page, so that each
// arrival makes a page due; the summary is due with them.
TEST(PresentPages, MessagesPerSecondAreBoundedForTheWholeSet) {
    bridge::Presence presence(1'000'000, {.tags_per_page = 1, .min_interval_ms = 1000,
                                          .refresh_ms = 1'000'000, .min_budget = 5});
    struct Step {
        std::int64_t mono_ms;
        int arrivals;
        int sent;
    };
    const std::vector<Step> steps = {
        {0, 20, 5},    // the summary and 4 pages: none were sighted the second before
        {1000, 30, 20}, // 16 pages, the summary, 3 of the new pages: 20 sighted before
        {2000, 0, 27},  // the other 27: 30 may go
        {3000, 10, 5},  // 11 due (the summary too), 5 may go
        {3500, 0, 0},   // this second's are spent
        {4000, 0, 6},
        {5000, 0, 0},
    };
    int tag = 0;
    std::uint64_t seq = 0;
    for (const Step &step : steps) {
        const common::Instant now{step.mono_ms, step.mono_ms};
        for (int i = 0; i < step.arrivals; ++i) {
            presence.sighted(now, ++seq, {"T" + std::to_string(tag++), "E", 0});
        }
        int sent = 0;
        while (auto item = presence.pages().next(now)) {
            presence.pages().published(*item, now);
            ++sent;
        }
        EXPECT_EQ(sent, step.sent) << "at " << step.mono_ms;
        if (step.mono_ms == 3500) {
            EXPECT_EQ(presence.pages().due_at(), 4000); // the next second
        }
    }
}

// Figures of tags merely read again wait 100 ms per page in use, between
// 1 s and the refresh interval: with many pages, their updates stay a few
// pages a second. Arrivals do not wait for that.
TEST(PresentPages, FiguresWaitLongerWithMorePages) {
    struct Case {
        int pages;
        std::int64_t wait_ms;
    };
    const Case cases[] = {{1, 1000}, {10, 1000}, {30, 3000}, {75, 7500}, {150, 10000}};
    for (const Case &c : cases) {
        bridge::Presence presence(1'000'000, {.tags_per_page = 1, .refresh_ms = 10'000});
        std::uint64_t seq = 0;
        for (int tag = 0; tag < c.pages; ++tag) {
            presence.sighted({0, 0}, ++seq, {"T" + std::to_string(tag), "E", 0});
        }
        bridge::PresentPages &pages = presence.pages();
        while (auto item = pages.next({0, 0})) {
            pages.published(*item, {0, 0});
        }
        presence.sighted({100, 100}, ++seq, {"T0", "E", -1});
        EXPECT_EQ(pages.due_at(), c.wait_ms) << c.pages << " pages";
        presence.sighted({200, 200}, ++seq, {"NEW", "E", 0}); // a page of its own, at once
        EXPECT_EQ(pages.next({200, 200}), (bridge::PresentItem{Kind::page, static_cast<std::size_t>(c.pages)}))
            << c.pages << " pages";
    }
}

// A full page of the largest entries a tag can make, with the largest page
// number and times in the year 9999, stays within the documented 128 KiB.
TEST(PresentPages, AFullPageStaysWithinTheDocumentedBound) {
    constexpr std::size_t DOCUMENTED_MAX = 128 * 1024;
    const bridge::PagesConfig config;
    std::vector<bridge::TagFigures> tags(config.tags_per_page);
    std::vector<bridge::TagFigures *> page;
    for (bridge::TagFigures &tag : tags) {
        tag = {std::string(24, 'F'), std::string(24, 'F'), 253402300799999, 253402300799999, 0,
               UINT64_MAX, INT_MIN, INT_MIN, UINT64_MAX};
        page.push_back(&tag);
    }
    const std::string json =
        bridge::present_page_json({"0123456789abcdef", "r"}, {253402300799999, 0}, UINT32_MAX, page);
    EXPECT_LE(json.size(), DOCUMENTED_MAX);
    EXPECT_GT(json.size(), DOCUMENTED_MAX / 2); // the page is no smaller than it needs to be
    EXPECT_EQ(bridge::PRESENT_MESSAGE_MAX_BYTES, DOCUMENTED_MAX);
}

// A crashed bridge's retained set expires once its tags would have departed:
// --leave-after plus the refresh interval, rounded up to whole seconds.
TEST(PresentPages, ExpiryIsLeaveAfterPlusTheRefresh) {
    struct Case {
        std::int64_t leave_after_ms;
        std::int64_t refresh_ms;
        std::uint32_t expiry_s;
    };
    const Case cases[] = {{10'000, 10'000, 20}, {3'000, 10'000, 13}, {2'500, 10'000, 13}, {60'000, 5'000, 65}};
    for (const Case &c : cases) {
        EXPECT_EQ(bridge::present_expiry_s(c.leave_after_ms, {.refresh_ms = c.refresh_ms}), c.expiry_s)
            << c.leave_after_ms << " + " << c.refresh_ms;
    }
}

} // namespace

// A page the broker will not take: its retained copy is cleared next, the
// summary is due again and says the set is incomplete, until the page goes
// whole (at its refresh).
TEST(PresentPages, APageTooLargeIsClearedAndTheSetIncomplete) {
    bridge::Presence presence(1'000'000, {.tags_per_page = 2});
    bridge::PresentPages &pages = presence.pages();
    for (const char *tid : {"A", "B", "C"}) {
        presence.sighted({0, 0}, 1, {tid, "E", 0});
    }
    std::vector<bridge::PresentItem> sent;
    const auto send_all = [&](std::int64_t ms, std::optional<std::size_t> too_large) {
        sent.clear();
        while (auto item = pages.next({ms, ms})) {
            sent.push_back(*item);
            pages.published(*item, {ms, ms});
            if (item->kind == Kind::page && item->page == too_large) {
                pages.too_large(item->page, {ms, ms});
            }
        }
    };
    const auto place = [&](const bridge::PresentItem &item) {
        return std::find(sent.begin(), sent.end(), item) - sent.begin();
    };
    send_all(0, 0);
    EXPECT_FALSE(pages.complete());
    // Cleared right after it failed, before anything else.
    EXPECT_EQ(place({Kind::clear, 0}), place({Kind::page, 0}) + 1);
    // The summary that counted page 0 went before it failed: it goes again.
    send_all(1000, std::nullopt);
    EXPECT_EQ(sent, (std::vector<bridge::PresentItem>{{Kind::summary, 0}}));
    EXPECT_FALSE(pages.complete());
    // The refresh: page 0 goes whole this time, and the summary follows.
    send_all(10'000, std::nullopt);
    EXPECT_TRUE(pages.complete());
    EXPECT_LT(place({Kind::page, 0}), place({Kind::summary, 0}));
    EXPECT_LT(place({Kind::summary, 0}), static_cast<std::ptrdiff_t>(sent.size()));
    EXPECT_EQ(place({Kind::clear, 0}), static_cast<std::ptrdiff_t>(sent.size()));
}
