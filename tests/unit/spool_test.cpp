// The bridge's spool on a real SQLite file in a directory of its own: order,
// the bound and its drop count, acknowledgements, reopening, and files that
// cannot be used.
#include "backlog.h"
#include "spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bridge::Spool;
using bridge::SpooledMessage;
using bridge::SpoolOpen;

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "spool_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/dock-3.spool";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<Spool> open(std::uint64_t max_bytes = 1'000'000) {
        auto opened = Spool::open(path_, max_bytes);
        EXPECT_EQ(opened.result, SpoolOpen::ok) << opened.message;
        return std::move(opened.spool);
    }

    std::string dir_;
    std::string path_;
};

// A message of exactly size bytes (topic and payload together).
SpooledMessage message(std::uint64_t pos, bool droppable, std::size_t size = 20, int qos = 1) {
    SpooledMessage m;
    m.pos = pos;
    m.topic = droppable ? "t/s" : "t/e";
    m.payload = std::string(size - m.topic.size(), 'x');
    m.payload.replace(0, std::min<std::size_t>(m.payload.size(), std::to_string(pos).size()), std::to_string(pos));
    m.qos = qos;
    m.droppable = droppable;
    return m;
}

std::vector<std::uint64_t> positions(const std::vector<SpooledMessage> &messages) {
    std::vector<std::uint64_t> out;
    out.reserve(messages.size());
    for (const auto &m : messages) {
        out.push_back(m.pos);
    }
    return out;
}

TEST_F(SpoolTest, KeepsOrderAndEveryFieldAcrossCloseAndReopen) {
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->next_pos(), 1U);
        SpooledMessage binary = message(3, true, 20, 0);
        binary.payload = std::string("{\"a\":\0\"\xff\"}", 10);
        binary.topic = "tag-monitor/dock-3/frames";
        ASSERT_TRUE(spool->commit({message(1, true), message(2, false)}, {}, false)) << spool->error();
        ASSERT_TRUE(spool->commit({binary, message(7, true)}, {}, true)) << spool->error();
        EXPECT_EQ(spool->count(), 4U);
    }
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->next_pos(), 8U);
    EXPECT_EQ(spool->count(), 4U);
    const auto all = spool->read(0, 100).value();
    ASSERT_EQ(positions(all), (std::vector<std::uint64_t>{1, 2, 3, 7}));
    EXPECT_EQ(all[1].topic, "t/e");
    EXPECT_FALSE(all[1].droppable);
    EXPECT_EQ(all[2].topic, "tag-monitor/dock-3/frames");
    EXPECT_EQ(all[2].payload, std::string("{\"a\":\0\"\xff\"}", 10));
    EXPECT_EQ(all[2].qos, 0);
    EXPECT_EQ(positions(spool->read(1, 2).value()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(positions(spool->read(7, 10).value()), (std::vector<std::uint64_t>{}));
}

TEST_F(SpoolTest, AcknowledgedMessagesAreForgottenForGood) {
    {
        auto spool = open();
        ASSERT_TRUE(spool->commit({message(1, true), message(2, true), message(3, false)}, {}, false));
        // A store and a forget in one transaction; forgetting a message the
        // bound dropped meanwhile is no fault.
        ASSERT_TRUE(spool->commit({message(4, true)}, {1, 3, 99}, false)) << spool->error();
        EXPECT_EQ(spool->count(), 2U);
        EXPECT_EQ(spool->bytes(), 40U);
    }
    auto spool = open();
    EXPECT_EQ(positions(spool->read(0, 10).value()), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(spool->bytes(), 40U);
    EXPECT_EQ(spool->next_pos(), 5U);
}

TEST_F(SpoolTest, BeyondTheBoundTheOldestSightingsGoFirstThenEvents) {
    struct Case {
        const char *name;
        std::vector<bool> droppable; // messages 1..n of 20 bytes each, in one commit
        std::uint64_t max_bytes;
        std::vector<std::uint64_t> kept;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"under the bound", {true, true, true}, 60, {1, 2, 3}, 0},
        {"one over", {true, true, true, true}, 60, {2, 3, 4}, 1},
        {"events stay", {false, true, false, true, true}, 60, {1, 3, 5}, 2},
        {"only events", {false, false, false, false}, 40, {3, 4}, 2},
        {"sightings before events", {true, false, false, true}, 40, {2, 3}, 2},
        {"a bound below one message", {true, false}, 10, {}, 2},
    };
    for (const Case &c : cases) {
        fs::remove(path_);
        fs::remove(path_ + "-wal");
        fs::remove(path_ + "-shm");
        auto spool = open(c.max_bytes);
        ASSERT_TRUE(spool) << c.name;
        std::vector<SpooledMessage> batch;
        for (std::size_t i = 0; i < c.droppable.size(); ++i) {
            batch.push_back(message(i + 1, c.droppable[i]));
        }
        ASSERT_TRUE(spool->commit(batch, {}, false)) << c.name << ": " << spool->error();
        EXPECT_EQ(positions(spool->read(0, 100).value()), c.kept) << c.name;
        EXPECT_EQ(spool->dropped(), c.dropped) << c.name;
        EXPECT_EQ(spool->count(), c.kept.size()) << c.name;
        EXPECT_EQ(spool->bytes(), 20 * c.kept.size()) << c.name;
    }
}

TEST_F(SpoolTest, TheBoundHoldsOverManyCommits) {
    auto spool = open(1'000);
    std::uint64_t pos = 0;
    for (int commit = 0; commit < 50; ++commit) {
        std::vector<SpooledMessage> batch;
        for (int i = 0; i < 10; ++i) {
            ++pos;
            batch.push_back(message(pos, pos % 50 != 0)); // one event in 50
        }
        ASSERT_TRUE(spool->commit(batch, {}, commit % 10 == 0)) << spool->error();
        EXPECT_LE(spool->bytes(), 1'000U);
    }
    // 500 messages of 20 bytes, room for 50: the 10 events and the 40 newest sightings.
    const auto kept = spool->read(0, 1000).value();
    ASSERT_EQ(kept.size(), 50U);
    EXPECT_EQ(spool->dropped(), 450U);
    std::size_t events = 0;
    for (const auto &m : kept) {
        events += m.droppable ? 0 : 1;
    }
    EXPECT_EQ(events, 10U);
    EXPECT_EQ(kept.back().pos, 500U);
    EXPECT_EQ(kept[10].pos, 461U);
}

TEST_F(SpoolTest, AFileThatIsNotASpoolIsMovedAsideAndAFreshOneStarted) {
    struct Case {
        const char *name;
        std::string content;
        bool sqlite_other_schema;
    };
    const Case cases[] = {
        {"garbage", std::string(5000, 'g'), false},
        {"truncated header", "SQLite format 3", false},
        {"another program's database", "", true},
    };
    for (const Case &c : cases) {
        fs::remove(path_ + ".bad");
        if (c.sqlite_other_schema) {
            fs::remove(path_);
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        } else {
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
        }
        auto opened = Spool::open(path_, 1'000'000);
        ASSERT_EQ(opened.result, SpoolOpen::moved_aside) << c.name << ": " << opened.message;
        EXPECT_NE(opened.message.find(path_ + ".bad"), std::string::npos) << opened.message;
        EXPECT_EQ(opened.message.find('\n'), std::string::npos) << opened.message;
        EXPECT_TRUE(fs::exists(path_ + ".bad")) << c.name;
        ASSERT_TRUE(opened.spool) << c.name;
        EXPECT_EQ(opened.spool->count(), 0U) << c.name;
        ASSERT_TRUE(opened.spool->commit({message(1, true)}, {}, true)) << opened.spool->error();
        opened.spool.reset();
        EXPECT_EQ(open()->count(), 1U) << c.name;
    }
}

TEST_F(SpoolTest, AFileThatCannotBeMadeFailsNamingIt) {
    struct Case {
        const char *name;
        std::string path;
    };
    fs::create_directory(dir_ + "/a-directory.spool");
    const Case cases[] = {
        {"no such directory", dir_ + "/missing/dock-3.spool"},
        {"a directory", dir_ + "/a-directory.spool"},
    };
    for (const Case &c : cases) {
        auto opened = Spool::open(c.path, 1'000'000);
        EXPECT_EQ(opened.result, SpoolOpen::failed) << c.name;
        EXPECT_FALSE(opened.spool) << c.name;
        EXPECT_NE(opened.message.find(c.path), std::string::npos) << opened.message;
        EXPECT_EQ(opened.message.find('\n'), std::string::npos) << opened.message;
    }
    EXPECT_TRUE(fs::is_directory(dir_ + "/a-directory.spool"));
}

TEST_F(SpoolTest, TwoBridgesNeverShareOneFile) {
    auto first = open();
    ASSERT_TRUE(first->commit({message(1, true)}, {}, false));
    auto second = Spool::open(path_, 1'000'000);
    EXPECT_EQ(second.result, SpoolOpen::failed) << second.message;
    EXPECT_NE(second.message.find(path_), std::string::npos) << second.message;
    EXPECT_FALSE(fs::exists(path_ + ".bad")); // a busy file is not a bad one
    first.reset();
    EXPECT_EQ(open()->count(), 1U);
}

TEST(SpoolDir, StateDirectoryThenXdgThenHome) {
    struct Case {
        const char *state;
        const char *xdg;
        const char *home;
        const char *dir;
    };
    const Case cases[] = {
        {"/var/lib/tag-monitor-mqtt", "/x", "/h", "/var/lib/tag-monitor-mqtt"},
        {"/var/lib/a:/var/lib/b", nullptr, nullptr, "/var/lib/a"},
        {"", "/x/state", "/h", "/x/state/tag-monitor-mqtt"},
        {nullptr, "/x/state", "/h", "/x/state/tag-monitor-mqtt"},
        {nullptr, "relative", "/h", "/h/.local/state/tag-monitor-mqtt"}, // XDG: relative paths are ignored
        {nullptr, nullptr, "/home/dock", "/home/dock/.local/state/tag-monitor-mqtt"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridge::default_spool_dir(c.state, c.xdg, c.home), c.dir);
    }
    EXPECT_EQ(bridge::spool_path("/var/lib/tm", "dock-3"), "/var/lib/tm/dock-3.spool");
}

} // namespace

namespace {

using bridge::Backlog;
using bridge::Topic;

// Hands every message over with the next message id and notes what went.
struct Client {
    std::vector<std::string> sent; // payloads
    int next_mid = 1;
    bool ack_at_once = false; // QoS 0: written, and acknowledged, inside the call
    Backlog *backlog = nullptr;
    Backlog::Handed operator()(const bridge::Outgoing &m) {
        sent.push_back(m.payload);
        const int mid = next_mid++;
        if (ack_at_once) {
            backlog->acknowledged(mid);
        }
        return {true, mid};
    }
    void drain(Backlog &b) {
        backlog = &b;
        while (b.publish_next(std::ref(*this))) {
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
    b->push(Topic::events, "qos1", 0);   // events always at 1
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

} // namespace
