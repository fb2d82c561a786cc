// The backlog over a real spool: what goes next (the disk before memory,
// and a message the client does not take now stays first), what goes to
// disk and when, what an acknowledgement or a lost connection forgets, the
// final settle, and a disk that refuses reads or writes.
#include "backlog.h"
#include "spool_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using spool_fixture::FaultyDisk;
using spool_fixture::SpoolTest;

using bridge::Backlog;
using bridge::Topic;

// Hands every message over with the next message id and notes what went.
struct Client {
    std::vector<std::string> sent; // payloads
    int next_mid = 1;
    bool ack_at_once = false; // QoS 0: written, and acknowledged, before its id is handed back
    void drain(Backlog &b) {
        while (const bridge::Outgoing *m = b.peek()) {
            sent.push_back(m->payload);
            const int mid = next_mid++;
            if (ack_at_once) {
                b.acknowledged(mid);
            }
            b.handed(mid);
        }
    }
};

class BacklogTest : public SpoolTest {
  protected:
    std::unique_ptr<Backlog> backlog(int qos = 1) {
        return std::make_unique<Backlog>(1000, open(), "tm/dock-3/", qos);
    }
};

TEST_F(BacklogTest, WhatTheSpoolHoldsGoesFirstInOrderThenTheNewRun) {
    {
        auto b = backlog();
        b->push(Topic::sightings, "old-1", 0);
        b->push(Topic::events, "old-2", 0);
        b->push(Topic::status, "old-status", 0); // never spooled: lost with the run
        b->push(Topic::sightings, "old-3", 0);
        ASSERT_FALSE(b->settle(0, true)); // the broker away
        EXPECT_EQ(b->queued(), 4U);       // 3 on disk, the status in memory
    }
    auto b = backlog();
    b->push(Topic::sightings, "new-1", 10);
    b->push(Topic::frames, "new-2", 10);
    Client client;
    client.drain(*b);
    EXPECT_EQ(client.sent, (std::vector<std::string>{"old-1", "old-2", "old-3", "new-1", "new-2"}));
    for (int mid = 1; mid <= 5; ++mid) {
        b->acknowledged(mid);
    }
    ASSERT_FALSE(b->settle(20, false));
    EXPECT_EQ(b->in_flight(), 0U);
    EXPECT_EQ(b->queued(), 0U);
    b.reset();
    EXPECT_EQ(open()->count(), 0U);
}

TEST_F(BacklogTest, ToDiskWhenTheBrokerIsAwayOrAfterASecondOrAtTheEnd) {
    struct Case {
        const char *name;
        std::int64_t settle_at_ms; // the message was read at 0
        bool broker_away;
        bool final;
        bool handed; // to the client, unacknowledged
        std::uint64_t on_disk;
    };
    const Case cases[] = {
        {"healthy, young", 999, false, false, false, 0},
        {"healthy, a second old", 1000, false, false, false, 1},
        {"healthy, in flight, young", 999, false, false, true, 0},
        {"healthy, in flight a second", 1000, false, false, true, 1},
        {"broker away, at once", 0, true, false, false, 1},
        {"the end, young", 1, false, true, false, 1},
        {"the end, in flight", 1, false, true, true, 1},
    };
    for (const Case &c : cases) {
        fs::remove(path_);
        fs::remove(path_ + "-wal");
        fs::remove(path_ + "-shm");
        {
            auto b = backlog();
            b->push(Topic::sightings, "s", 0);
            b->push(Topic::status, "status", 0);
            if (c.handed) {
                Client client;
                client.drain(*b);
            }
            ASSERT_FALSE(b->settle(c.settle_at_ms, c.broker_away, c.final)) << c.name;
        }
        EXPECT_EQ(open()->count(), c.on_disk) << c.name;
    }
}

TEST_F(BacklogTest, AcknowledgedMessagesLeaveTheDisk) {
    for (const bool qos0 : {false, true}) {
        fs::remove(path_);
        auto b = backlog(qos0 ? 0 : 1);
        b->push(Topic::sightings, "a", 0);
        b->push(Topic::sightings, "b", 0);
        ASSERT_FALSE(b->settle(0, true));
        Client client;
        client.ack_at_once = qos0;
        client.drain(*b);
        ASSERT_EQ(client.sent.size(), 2U);
        if (!qos0) {
            EXPECT_EQ(b->in_flight(), 2U);
            b->acknowledged(2);
            b->acknowledged(1);
        }
        EXPECT_EQ(b->in_flight(), 0U) << "qos0 " << qos0;
        ASSERT_FALSE(b->settle(100, false, true));
        EXPECT_EQ(b->queued(), 0U) << "qos0 " << qos0;
        b.reset();
        EXPECT_EQ(open()->count(), 0U) << "qos0 " << qos0;
    }
}

TEST_F(BacklogTest, ALostConnectionKeepsQos1InFlightAndLetsQos0Go) {
    auto b = backlog(0);
    b->push(Topic::sightings, "qos0", 0); // sightings at --qos 0
    b->push(Topic::events, "qos1", 0);    // events always at 1
    Client client;
    client.drain(*b);
    ASSERT_EQ(b->in_flight(), 2U);
    b->connection_lost();
    EXPECT_EQ(b->in_flight(), 1U); // the client sends the QoS 1 one again itself
    ASSERT_FALSE(b->settle(0, true));
    b.reset();
    const auto left = open()->read(0, 10).value();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].payload, "qos1");
    EXPECT_EQ(left[0].topic, "tm/dock-3/events");
}

// The disk refuses a write: what the spool held stays and goes first, the
// new messages wait in memory in their order, those beyond the memory's
// bound are dropped and counted, and each change is said once.
TEST_F(BacklogTest, AFullDiskKeepsTheSpoolAndCountsWhatItCannotKeep) {
    auto b = std::make_unique<Backlog>(4, open(), "tm/dock-3/", 1);
    b->push(Topic::sightings, "disk-1", 0);
    b->push(Topic::events, "disk-2", 0);
    ASSERT_FALSE(b->settle(0, true));
    FaultyDisk::fail_writes = true;
    for (const char *payload : {"mem-1", "mem-2", "mem-3", "mem-4", "mem-5", "mem-6"}) {
        b->push(Topic::sightings, payload, 100);
    }
    const auto said = b->settle(100, true);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("cannot write the spool " + path_), std::string::npos) << *said;
    EXPECT_EQ(said->find('\n'), std::string::npos) << *said;
    EXPECT_EQ(b->dropped(), 2U); // 6 in a memory of 4
    EXPECT_EQ(b->queued(), 6U);  // 2 on disk, 4 in memory
    EXPECT_EQ(b->unsaved(), 4U);
    EXPECT_FALSE(b->settle(150, true)) << "said once, tried again after a second";
    EXPECT_FALSE(b->settle(1'099, true));
    FaultyDisk::fail_writes = false;
    const auto again = b->settle(1'100, true);
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("takes messages again"), std::string::npos) << *again;
    EXPECT_EQ(b->unsaved(), 0U);
    Client client;
    client.drain(*b);
    EXPECT_EQ(client.sent,
              (std::vector<std::string>{"disk-1", "disk-2", "mem-3", "mem-4", "mem-5", "mem-6"}));
    b.reset();
    EXPECT_EQ(open()->count(), 6U);
}

// A read back that fails holds the sending (so that the order holds), is
// said once, and is tried again after a second: nothing stays on disk
// until the next start.
TEST_F(BacklogTest, AReadBackThatFailsIsSaidAndTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(fill_beyond_the_page_cache());
    auto b = std::make_unique<Backlog>(1000, open(BIG), "tm/dock-3/", 1);
    b->push(Topic::sightings, "new", 0);
    FaultyDisk::fail_reads = true;
    Client client;
    client.drain(*b);
    EXPECT_TRUE(client.sent.empty());
    const auto said = b->settle(0, false);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("cannot read the spool " + path_), std::string::npos) << *said;
    FaultyDisk::fail_reads = false;
    EXPECT_TRUE(b->holding());
    EXPECT_FALSE(b->settle(999, false));
    client.drain(*b);
    EXPECT_TRUE(client.sent.empty()) << "read again before a second";
    EXPECT_FALSE(b->settle(1'000, false));
    client.drain(*b);
    ASSERT_EQ(client.sent.size(), 3'001U);
    EXPECT_EQ(client.sent.front().substr(0, 2), "1x");
    EXPECT_EQ(client.sent[2'999].substr(0, 4), "3000");
    EXPECT_EQ(client.sent.back(), "new");
}

// A read back that fails after the first ones went: the backlog takes up
// reading where it stopped once the disk reads again, the newer message in
// memory still waits behind the disk, and once the broker acknowledged
// everything, nothing stays on disk for the next start.
TEST_F(BacklogTest, AReadBackThatFailsMidwayResumesAndLeavesNothingOnDisk) {
    ASSERT_NO_FATAL_FAILURE(fill_beyond_the_page_cache());
    auto b = std::make_unique<Backlog>(1000, open(BIG), "tm/dock-3/", 1);
    // The first read back goes through; the disk fails for the next one.
    const bridge::Outgoing *first = b->peek();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->payload.substr(0, 2), "1x");
    b->push(Topic::sightings, "new", 0);
    Client client;
    FaultyDisk::fail_reads = true;
    client.drain(*b);
    ASSERT_GT(client.sent.size(), 0U);
    ASSERT_LT(client.sent.size(), 3'000U)
        << "every message was read at once: no read failed midway";
    const std::size_t before_failure = client.sent.size();
    EXPECT_NE(client.sent.back(), "new");
    const auto said = b->settle(0, false);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("cannot read the spool"), std::string::npos) << *said;
    FaultyDisk::fail_reads = false;
    EXPECT_FALSE(b->settle(1'000, false));
    client.drain(*b);
    ASSERT_EQ(client.sent.size(), 3'001U) << "sent " << before_failure << " before the failure";
    for (std::size_t i = 0; i < 3'000; ++i) {
        ASSERT_EQ(client.sent[i].substr(0, std::to_string(i + 1).size() + 1),
                  std::to_string(i + 1) + "x")
            << "message " << i;
    }
    EXPECT_EQ(client.sent.back(), "new");
    for (int mid = 1; mid < client.next_mid; ++mid) {
        b->acknowledged(mid);
    }
    EXPECT_EQ(b->in_flight(), 0U);
    EXPECT_FALSE(b->settle(2'000, false, true));
    EXPECT_EQ(b->queued(), 0U);
    b.reset();
    EXPECT_EQ(open(BIG)->count(), 0U);
}

// What a run of calls leaves: the order in which the client got the
// messages, what stays in flight, and what is on disk once the backlog is
// gone. Each case starts on an empty spool at time 0.
TEST_F(BacklogTest, WhatGoesNextAndWhatStaysOnDisk) {
    enum class Op {
        push,    // text: a sighting (s:...), an event (e:...) or a status (t:...), read at ms
        away,    // settle at ms, the broker away
        settle,  // settle at ms, the broker there
        final,   // the last settle, at ms
        send,    // the client takes n messages, ids from 1 up
        not_now, // peek, and the client does not take it
        ack,     // the broker acknowledges id n
        lost,    // the connection breaks
    };
    struct Step {
        Op op;
        std::int64_t n = 0; // ms, a count or an id
        const char *text = "";
    };
    struct Case {
        const char *name;
        int qos; // of sightings
        std::vector<Step> steps;
        std::vector<std::string> sent;
        std::size_t in_flight;
        std::uint64_t on_disk;
    };
    const Case cases[] = {
        {"the disk goes before memory within a run",
         1,
         {{Op::push, 0, "s:a"},
          {Op::push, 0, "e:b"},
          {Op::away, 0},
          {Op::push, 10, "s:c"},
          {Op::send, 3}},
         {"s:a", "e:b", "s:c"},
         3,
         2},
        {"a message not taken now stays first, from memory",
         1,
         {{Op::push, 0, "s:a"}, {Op::not_now}, {Op::push, 0, "s:b"}, {Op::not_now}, {Op::send, 2}},
         {"s:a", "s:b"},
         2,
         0},
        {"a message not taken now stays first, from disk",
         1,
         {{Op::push, 0, "s:a"},
          {Op::away, 0},
          {Op::not_now},
          {Op::push, 10, "s:b"},
          {Op::not_now},
          {Op::send, 2}},
         {"s:a", "s:b"},
         2,
         1},
        {"an acknowledged message on disk is forgotten",
         1,
         {{Op::push, 0, "s:a"},
          {Op::push, 0, "s:b"},
          {Op::away, 0},
          {Op::send, 2},
          {Op::ack, 1},
          {Op::settle, 100}},
         {"s:a", "s:b"},
         1,
         1},
        {"a message acknowledged before it was due on disk never goes there",
         1,
         {{Op::push, 0, "s:a"}, {Op::send, 1}, {Op::ack, 1}, {Op::final, 100}},
         {"s:a"},
         0,
         0},
        {"an unknown id forgets nothing",
         1,
         {{Op::push, 0, "s:a"}, {Op::away, 0}, {Op::send, 1}, {Op::ack, 7}, {Op::settle, 100}},
         {"s:a"},
         1,
         1},
        {"a lost connection lets QoS 0 go",
         0,
         {{Op::push, 0, "s:a"}, {Op::send, 1}, {Op::lost}, {Op::final, 100}},
         {"s:a"},
         0,
         0},
        {"a lost connection lets QoS 0 go from disk too",
         0,
         {{Op::push, 0, "s:a"}, {Op::away, 0}, {Op::send, 1}, {Op::lost}, {Op::settle, 100}},
         {"s:a"},
         0,
         0},
        {"a lost connection keeps QoS 1 in flight",
         1,
         {{Op::push, 0, "s:a"}, {Op::send, 1}, {Op::lost}, {Op::final, 100}},
         {"s:a"},
         1,
         1},
        {"events stay at QoS 1 when sightings are at 0",
         0,
         {{Op::push, 0, "e:a"}, {Op::send, 1}, {Op::lost}, {Op::final, 100}},
         {"e:a"},
         1,
         1},
        {"a settle within the commit interval writes nothing yet",
         1,
         {{Op::push, 0, "s:a"}, {Op::away, 0}, {Op::push, 10, "s:b"}, {Op::away, 20}},
         {},
         0,
         1},
        {"the final settle writes at once what is young and in memory",
         1,
         {{Op::push, 0, "s:a"}, {Op::away, 0}, {Op::push, 10, "s:b"}, {Op::final, 20}},
         {},
         0,
         2},
        {"the final settle writes what is in flight",
         1,
         {{Op::push, 0, "s:a"}, {Op::push, 0, "e:b"}, {Op::send, 2}, {Op::final, 1}},
         {"s:a", "e:b"},
         2,
         2},
        {"a status never goes to disk, even at the end",
         1,
         {{Op::push, 0, "t:a"}, {Op::away, 0}, {Op::final, 2000}},
         {},
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        fs::remove(path_ + "-wal");
        fs::remove(path_ + "-shm");
        auto b = backlog(c.qos);
        std::vector<std::string> sent;
        int next_mid = 1;
        for (const Step &step : c.steps) {
            switch (step.op) {
            case Op::push: {
                const std::string text = step.text;
                const Topic topic = text[0] == 's'   ? Topic::sightings
                                    : text[0] == 'e' ? Topic::events
                                                     : Topic::status;
                b->push(topic, text, step.n);
                break;
            }
            case Op::away:
            case Op::settle:
            case Op::final:
                ASSERT_FALSE(b->settle(step.n, step.op == Op::away, step.op == Op::final));
                break;
            case Op::send:
                for (std::int64_t i = 0; i < step.n; ++i) {
                    const bridge::Outgoing *m = b->peek();
                    ASSERT_NE(m, nullptr) << "message " << sent.size() + 1;
                    sent.push_back(m->payload);
                    b->handed(next_mid++);
                }
                break;
            case Op::not_now:
                ASSERT_NE(b->peek(), nullptr);
                break;
            case Op::ack:
                b->acknowledged(static_cast<int>(step.n));
                break;
            case Op::lost:
                b->connection_lost();
                break;
            }
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(b->in_flight(), c.in_flight);
        b.reset();
        EXPECT_EQ(open()->count(), c.on_disk);
    }
}

} // namespace
