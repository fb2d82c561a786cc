// The publisher against a fake link: which message goes next, what a full
// window, a refusal for now and a message too large do, and where each
// acknowledgement goes back to.
#include "backlog.h"
#include "presence.h"
#include "publisher.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using bridge::Backlog;
using bridge::Presence;
using bridge::Publisher;
using bridge::Sender;
using bridge::Topic;
using Publish = Sender::Publish;

// Takes every message while its window has room, unless told an answer of
// its own for the next ones; notes what it took.
class FakeLink final : public Sender {
  public:
    struct Sent {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
        std::uint32_t expiry_s = 0;
        int mid = 0;
    };
    std::vector<Sent> sent;
    std::vector<std::string> too_large; // topics refused for size
    std::deque<Publish> answers;        // the next ones; then sent
    std::size_t window = 100;
    std::size_t open = 0; // sent, not yet acknowledged
    int next_mid = 1;     // libmosquitto's ids wrap at 65535: one may come again

    bool can_publish() const override { return open < window; }
    Publish publish(const std::string &topic, const std::string &payload, int qos, bool retain, int &mid,
                    std::uint32_t expiry_s) override {
        Publish answer = Publish::sent;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (answer == Publish::sent) {
            mid = next_mid++;
            sent.push_back({topic, payload, qos, retain, expiry_s, mid});
            ++open;
        } else if (answer == Publish::too_large) {
            too_large.push_back(topic);
        }
        return answer;
    }
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const Sent &s : sent) {
            out.push_back(s.payload);
        }
        return out;
    }
    std::vector<std::string> topics() const {
        std::vector<std::string> out;
        for (const Sent &s : sent) {
            out.push_back(s.topic);
        }
        return out;
    }
};

constexpr std::uint32_t EXPIRY_S = 70;
const bridge::RunInfo RUN{"0123456789abcdef", "dock-3"};
const std::string TID = "E2801160600002040000AB01";
const std::string EPC = "300833B2DDD9014000000001";

struct Room {
    FakeLink link;
    Backlog backlog{1000, nullptr, "tm/dock-3/", 0};
    Publisher publisher{link, backlog, "tm/dock-3/", EXPIRY_S};
    Presence presence{60'000};
};

TEST(Publisher, TheBacklogGoesInOrderAndThePresentSetBehindIt) {
    Room r;
    const common::Instant now{1'000'000, 1'000};
    r.backlog.push(Topic::sightings, "s1", now.mono_ms);
    r.backlog.push(Topic::events, "e1", now.mono_ms);
    r.backlog.push(Topic::status, "st", now.mono_ms);
    ASSERT_TRUE(r.presence.sighted(now, 1, {TID, EPC, -50}));
    r.publisher.pump();
    EXPECT_EQ(r.link.payloads(), (std::vector<std::string>{"s1", "e1", "st"}));
    EXPECT_EQ(r.link.topics(), (std::vector<std::string>{"tm/dock-3/sightings", "tm/dock-3/events",
                                                         "tm/dock-3/status"}));
    // Sightings at the backlog's QoS (0 here), events 1, the status retained.
    EXPECT_EQ(r.link.sent[0].qos, 0);
    EXPECT_EQ(r.link.sent[1].qos, 1);
    EXPECT_TRUE(r.link.sent[2].retain);
    EXPECT_FALSE(r.link.sent[0].retain);

    // Present messages wait while anything is in the backlog.
    r.backlog.push(Topic::sightings, "s2", now.mono_ms);
    r.publisher.publish_present(now, RUN, r.presence);
    EXPECT_EQ(r.link.sent.size(), 3U);
    r.publisher.pump();
    r.publisher.publish_present(now, RUN, r.presence);
    ASSERT_EQ(r.link.sent.size(), 6U);
    EXPECT_EQ(r.link.sent[3].payload, "s2");
    EXPECT_EQ(r.link.sent[4].topic, "tm/dock-3/present");
    EXPECT_EQ(r.link.sent[5].topic, "tm/dock-3/present/0");
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(r.link.sent[i].qos, 1);
        EXPECT_TRUE(r.link.sent[i].retain);
        EXPECT_EQ(r.link.sent[i].expiry_s, EXPIRY_S);
    }
    EXPECT_NE(r.link.sent[5].payload.find(TID), std::string::npos) << r.link.sent[5].payload;
}

// A full window takes nothing, and a refusal for now keeps the message
// first: the order is the backlog's whatever the link says.
TEST(Publisher, AFullWindowAndNotNowKeepTheOrder) {
    struct Case {
        const char *name;
        std::size_t window;
        std::deque<Publish> answers;
        std::vector<std::string> first_pump;
    };
    const std::vector<Case> cases{
        {"window full", 0, {}, {}},
        {"window of two", 2, {}, {"m1", "m2"}},
        {"not now at once", 100, {Publish::not_now}, {}},
        {"not now after one", 100, {Publish::sent, Publish::not_now}, {"m1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Room r;
        r.link.window = c.window;
        r.link.answers = c.answers;
        for (const char *m : {"m1", "m2", "m3"}) {
            r.backlog.push(Topic::events, m, 0);
        }
        r.publisher.pump();
        EXPECT_EQ(r.link.payloads(), c.first_pump);
        r.link.window = 100;
        r.publisher.pump();
        EXPECT_EQ(r.link.payloads(), (std::vector<std::string>{"m1", "m2", "m3"}));
        EXPECT_TRUE(r.backlog.empty());
        EXPECT_EQ(r.publisher.too_large(), 0U);
    }
}

// A backlog message too large is counted and gone; a page too large is
// counted, and its retained copy cleared (an empty retained message) so that
// a stale page does not pass for the current one.
TEST(Publisher, TooLargeIsCountedAndAPageIsCleared) {
    Room r;
    const common::Instant now{1'000'000, 1'000};
    r.backlog.push(Topic::events, "big", 0);
    r.backlog.push(Topic::events, "next", 0);
    r.link.answers = {Publish::too_large};
    r.publisher.pump();
    EXPECT_EQ(r.publisher.too_large(), 1U);
    EXPECT_EQ(r.link.payloads(), (std::vector<std::string>{"next"}));
    EXPECT_EQ(r.link.too_large, (std::vector<std::string>{"tm/dock-3/events"}));

    ASSERT_TRUE(r.presence.sighted(now, 1, {TID, EPC, -50}));
    r.link.answers = {Publish::sent, Publish::too_large}; // the summary, then page 0
    r.publisher.publish_present(now, RUN, r.presence);
    EXPECT_EQ(r.publisher.too_large(), 2U);
    EXPECT_EQ(r.link.too_large.back(), "tm/dock-3/present/0");
    ASSERT_GE(r.link.sent.size(), 3U);
    EXPECT_EQ(r.link.sent[1].topic, "tm/dock-3/present");
    EXPECT_EQ(r.link.sent[2].topic, "tm/dock-3/present/0");
    EXPECT_EQ(r.link.sent[2].payload, "");
    EXPECT_TRUE(r.link.sent[2].retain);
    EXPECT_FALSE(r.presence.pages().complete());
}

// The present set's acknowledgements are its own: only the backlog's own
// ids reach the backlog. One that strayed there would pass for the
// acknowledgement of a later backlog message under the same id, once the
// link's ids wrap: that message would be forgotten unacknowledged.
TEST(Publisher, AcknowledgementsGoBackWhereTheirMessageCameFrom) {
    Room r;
    const common::Instant now{1'000'000, 1'000};
    ASSERT_TRUE(r.presence.sighted(now, 1, {TID, EPC, -50}));
    r.publisher.publish_present(now, RUN, r.presence); // mids 1, 2
    ASSERT_EQ(r.link.sent.size(), 2U);
    r.backlog.push(Topic::events, "e1", 0); // mid 3
    r.backlog.push(Topic::events, "e2", 0); // mid 4
    r.publisher.pump();
    ASSERT_EQ(r.link.sent.size(), 4U);
    EXPECT_EQ(r.backlog.in_flight(), 2U);
    r.publisher.acknowledged({1, 2});
    EXPECT_EQ(r.backlog.in_flight(), 2U);
    r.link.next_mid = 1; // the ids wrapped
    r.backlog.push(Topic::events, "e3", 0);
    r.publisher.pump();
    ASSERT_EQ(r.link.sent.back().mid, 1);
    EXPECT_EQ(r.backlog.in_flight(), 3U) << "a present set's acknowledgement reached the backlog";
    r.publisher.acknowledged({4});
    EXPECT_EQ(r.backlog.in_flight(), 2U);
    r.publisher.acknowledged({1, 3});
    EXPECT_EQ(r.backlog.in_flight(), 0U);
}

} // namespace
