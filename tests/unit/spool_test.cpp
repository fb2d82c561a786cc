// The bridge's spool on a real SQLite file in a directory of its own: order,
// the bound and its drop count, acknowledgements, reopening, files that
// cannot be used, a file of the released schema, and a disk that refuses
// reads or writes (an SQLite VFS over the real one that fails on demand).
#include "backlog.h"
#include "spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bridge::Spool;
using bridge::SpooledMessage;
using bridge::SpoolOpen;

// A file's real methods and the same with reads and writes replaced: the
// main file has methods of its own, the log and journal others.
struct FaultyMethods {
    const sqlite3_io_methods *real = nullptr;
    sqlite3_io_methods faulty{};
};

// The default VFS, with reads or writes that fail while asked to: the real
// file's methods, but for xRead and xWrite. The real methods are given the
// same file object, whose methods pointer is the only field changed.
class FaultyDisk {
  public:
    static void install() {
        static const bool installed = [] {
            real_ = sqlite3_vfs_find(nullptr);
            vfs_ = *real_;
            vfs_.zName = "faulty-disk";
            vfs_.xOpen = open;
            return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
        }();
        ASSERT_TRUE(installed);
    }
    static std::atomic<bool> fail_reads;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
    static std::atomic<bool> fail_writes; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

  private:
    static int open(sqlite3_vfs * /*vfs*/, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
        const int rc = real_->xOpen(real_, name, file, flags, out_flags);
        if (rc != SQLITE_OK || file->pMethods == nullptr) {
            return rc;
        }
        for (FaultyMethods &m : methods_) {
            if (m.real == nullptr) {
                m.real = file->pMethods;
                m.faulty = *file->pMethods;
                m.faulty.xRead = read;
                m.faulty.xWrite = write;
            }
            if (m.real == file->pMethods) {
                file->pMethods = &m.faulty;
                break;
            }
        }
        return rc;
    }
    static const sqlite3_io_methods *real_of(const sqlite3_file *file) {
        for (const FaultyMethods &m : methods_) {
            if (&m.faulty == file->pMethods) {
                return m.real;
            }
        }
        return nullptr;
    }
    static int read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
        return fail_reads ? SQLITE_IOERR_READ : real_of(file)->xRead(file, buffer, amount, offset);
    }
    static int write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
        return fail_writes ? SQLITE_FULL : real_of(file)->xWrite(file, buffer, amount, offset);
    }
    static inline sqlite3_vfs *real_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline std::array<FaultyMethods, 4> methods_{};
};
std::atomic<bool> FaultyDisk::fail_reads{false};
std::atomic<bool> FaultyDisk::fail_writes{false};

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FaultyDisk::install();
        FaultyDisk::fail_reads = false;
        FaultyDisk::fail_writes = false;
        std::string pattern = (fs::temp_directory_path() / "spool_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/dock-3.spool";
    }
    void TearDown() override {
        FaultyDisk::fail_reads = false;
        FaultyDisk::fail_writes = false;
        fs::remove_all(dir_);
    }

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

// The bound finds the oldest sighting through an index, however many
// events lead the spool: the plan searches an index and sorts nothing, and
// dropping a few sightings behind 20,000 events takes far fewer steps than
// there are events (a scan would visit each of them on every commit).
TEST_F(SpoolTest, TheBoundFindsTheOldestSightingWithoutAScan) {
    constexpr std::uint64_t EVENTS = 20'000;
    {
        auto spool = open(20 * (EVENTS + 10));
        std::vector<SpooledMessage> events;
        for (std::uint64_t pos = 1; pos <= EVENTS; ++pos) {
            events.push_back(message(pos, false));
        }
        ASSERT_TRUE(spool->commit(events, {}, false)) << spool->error();
        const std::uint64_t before = spool->bound_work();
        std::uint64_t pos = EVENTS;
        for (int commit = 0; commit < 5; ++commit) {
            std::vector<SpooledMessage> sightings;
            sightings.reserve(10);
            for (int i = 0; i < 10; ++i) {
                sightings.push_back(message(++pos, true));
            }
            ASSERT_TRUE(spool->commit(sightings, {}, false)) << spool->error();
        }
        EXPECT_EQ(spool->dropped(), 40U);
        EXPECT_EQ(spool->count(), EVENTS + 10);
        EXPECT_LT(spool->bound_work() - before, EVENTS) << "the bound visits the events";
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + bridge::OLDEST_OF_KIND_SQL).c_str(), -1,
                                 &plan, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string details;
    while (sqlite3_step(plan) == SQLITE_ROW) {
        details += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
        details += "\n";
    }
    sqlite3_finalize(plan);
    sqlite3_close(db);
    EXPECT_NE(details.find("SEARCH messages USING INDEX"), std::string::npos) << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

// A spool left by the released version (schema 1: the table without the
// index) opens, is read in order, and gets the index.
TEST_F(SpoolTest, ASpoolOfTheReleasedVersionIsReadAndGetsTheIndex) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE messages (pos INTEGER PRIMARY KEY, topic TEXT NOT NULL,"
                           " payload BLOB NOT NULL, qos INTEGER NOT NULL, droppable INTEGER NOT NULL);"
                           "PRAGMA user_version = 1;"
                           "INSERT INTO messages VALUES (4, 'tm/dock-3/sightings', '{\"seq\":4}', 1, 1);"
                           "INSERT INTO messages VALUES (9, 'tm/dock-3/events', '{\"seq\":9}', 1, 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->count(), 2U);
        EXPECT_EQ(spool->next_pos(), 10U);
        const auto all = spool->read(0, 10).value();
        ASSERT_EQ(positions(all), (std::vector<std::uint64_t>{4, 9}));
        EXPECT_EQ(all[0].payload, "{\"seq\":4}");
        EXPECT_TRUE(all[0].droppable);
        EXPECT_FALSE(all[1].droppable);
        ASSERT_TRUE(spool->commit({message(10, true)}, {4}, true)) << spool->error();
    }
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT user_version FROM pragma_user_version),"
                                 " (SELECT count(*) FROM sqlite_schema WHERE type = 'index'),"
                                 " (SELECT group_concat(pos) FROM messages)",
                                 -1, &check, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(check, 0), 2);
    EXPECT_EQ(sqlite3_column_int(check, 1), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(check, 2)), "9,10");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// A disk that refuses writes: an old spool opens and is read all the same
// (and gets its index later), a commit fails and changes nothing, and the
// spool is written again once the disk takes writes.
TEST_F(SpoolTest, ADiskThatRefusesWritesCostsNothingTheSpoolHolds) {
    {
        auto spool = open();
        ASSERT_TRUE(spool->commit({message(1, true), message(2, false)}, {}, true)) << spool->error();
    }
    FaultyDisk::fail_writes = true;
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(positions(spool->read(0, 10).value()), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(spool->commit({message(3, true)}, {1}, false));
    EXPECT_NE(spool->error().find("full"), std::string::npos) << spool->error();
    EXPECT_EQ(spool->count(), 2U);
    EXPECT_EQ(spool->next_pos(), 3U);
    EXPECT_EQ(positions(spool->read(0, 10).value()), (std::vector<std::uint64_t>{1, 2}));
    FaultyDisk::fail_writes = false;
    ASSERT_TRUE(spool->commit({message(3, true)}, {1}, true)) << spool->error();
    spool.reset();
    EXPECT_EQ(positions(open()->read(0, 10).value()), (std::vector<std::uint64_t>{2, 3}));
}

// A new spool on a disk without room opens empty and makes its table with
// the first commit that finds room.
TEST_F(SpoolTest, ANewSpoolOnAFullDiskIsMadeWhenThereIsRoom) {
    FaultyDisk::fail_writes = true;
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->count(), 0U);
    EXPECT_EQ(positions(spool->read(0, 10).value()), (std::vector<std::uint64_t>{}));
    EXPECT_FALSE(spool->commit({message(1, true)}, {}, false));
    FaultyDisk::fail_writes = false;
    ASSERT_TRUE(spool->commit({message(1, true)}, {}, false)) << spool->error();
    spool.reset();
    EXPECT_EQ(positions(open()->read(0, 10).value()), (std::vector<std::uint64_t>{1}));
}

// A read that fails is an error, not the end of the data: the same read
// gives the messages once the disk reads again. The spool is larger than
// SQLite's page cache, so that its first pages are read from the file.
TEST_F(SpoolTest, AReadThatFailsIsAnErrorNotTheEnd) {
    {
        auto spool = open(10'000'000);
        std::vector<SpooledMessage> batch;
        for (std::uint64_t pos = 1; pos <= 3'000; ++pos) {
            batch.push_back(message(pos, true, 1'000));
        }
        ASSERT_TRUE(spool->commit(batch, {}, true)) << spool->error();
    }
    auto spool = open(10'000'000);
    ASSERT_EQ(spool->count(), 3'000U);
    FaultyDisk::fail_reads = true;
    EXPECT_FALSE(spool->read(0, 100).has_value());
    EXPECT_NE(spool->error().find("read"), std::string::npos) << spool->error();
    FaultyDisk::fail_reads = false;
    const auto again = spool->read(0, 100);
    ASSERT_TRUE(again.has_value()) << spool->error();
    ASSERT_EQ(again->size(), 100U);
    EXPECT_EQ(again->front().pos, 1U);
    EXPECT_EQ(again->back().pos, 100U);
}

TEST(SpoolRoom, TheFreeMarginIsOnePercentWithinItsLimits) {
    struct Case {
        std::uint64_t total;
        std::uint64_t margin;
    };
    const Case cases[] = {
        {0, 256 * 1024},
        {4 * 1024 * 1024, 256 * 1024},
        {100'000'000, 1'000'000},
        {1'000'000'000'000, 64 * 1024 * 1024},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridge::free_margin_of(c.total), c.margin) << c.total;
    }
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
    EXPECT_EQ(client.sent, (std::vector<std::string>{"disk-1", "disk-2", "mem-3", "mem-4", "mem-5", "mem-6"}));
    b.reset();
    EXPECT_EQ(open()->count(), 6U);
}

// A read back that fails holds the sending (so that the order holds), is
// said once, and is tried again after a second: nothing stays on disk
// until the next start.
TEST_F(BacklogTest, AReadBackThatFailsIsSaidAndTriedAgain) {
    {
        auto spool = open(10'000'000);
        std::vector<SpooledMessage> batch;
        for (std::uint64_t pos = 1; pos <= 3'000; ++pos) {
            batch.push_back(message(pos, true, 1'000));
        }
        ASSERT_TRUE(spool->commit(batch, {}, true)) << spool->error();
    }
    auto b = std::make_unique<Backlog>(1000, open(10'000'000), "tm/dock-3/", 1);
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
    {
        auto spool = open(10'000'000);
        std::vector<SpooledMessage> batch;
        for (std::uint64_t pos = 1; pos <= 3'000; ++pos) {
            batch.push_back(message(pos, true, 1'000));
        }
        ASSERT_TRUE(spool->commit(batch, {}, true)) << spool->error();
    }
    auto b = std::make_unique<Backlog>(1000, open(10'000'000), "tm/dock-3/", 1);
    // The first read back goes through; the disk fails for the next one.
    const bridge::Outgoing *first = b->peek();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->payload.substr(0, 2), "1x");
    b->push(Topic::sightings, "new", 0);
    Client client;
    FaultyDisk::fail_reads = true;
    client.drain(*b);
    ASSERT_GT(client.sent.size(), 0U);
    ASSERT_LT(client.sent.size(), 3'000U) << "every message was read at once: no read failed midway";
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
        ASSERT_EQ(client.sent[i].substr(0, std::to_string(i + 1).size() + 1), std::to_string(i + 1) + "x")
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
    EXPECT_EQ(open(10'000'000)->count(), 0U);
}

} // namespace
