// The bridge's spool on a real SQLite file in a directory of its own: order,
// the bound and its drop count, acknowledgements, reopening, files that
// cannot be used, a file of the released schema, and a disk that refuses
// reads or writes (an SQLite VFS over the real one that fails on demand).
#include "spool.h"
#include "spool_fixture.h"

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
using spool_fixture::FaultyDisk;
using spool_fixture::message;
using spool_fixture::positions;
using spool_fixture::SpoolTest;

// Positions run 1, 2, 3, 7: the gap shows that order and the next position come from the stored
// positions, not from how many messages there are.
TEST_F(SpoolTest, KeepsOrderAndEveryFieldAcrossCloseAndReopen) {
    {
        // The inner block closes this spool before the second open below. Two open spools on one
        // file are refused, and only a fresh open shows what the file itself kept.
        auto spool = open();
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->next_pos(), 1U);
        SpooledMessage binary = message(3, true, 20, 0);
        // The explicit length of 10 matters: the payload holds a NUL as its sixth byte, and a
        // string built from the literal alone would end there. The NUL and the 0xFF byte, which is
        // not valid UTF-8, show that payloads are stored as raw bytes.
        binary.payload = std::string("{\"a\":\0\"\xff\"}", 10);
        binary.topic = "tag-monitor/dock-3/frames";
        ASSERT_TRUE(spool->commit({message(1, true), message(2, false)}, {}, false)) << spool->error();
        ASSERT_TRUE(spool->commit({binary, message(7, true)}, {}, true)) << spool->error();
        EXPECT_EQ(spool->count(), 4U);
    }
    auto spool = open();
    ASSERT_TRUE(spool);
    // The highest stored position plus one, 7 + 1, although the spool holds only four messages.
    EXPECT_EQ(spool->next_pos(), 8U);
    EXPECT_EQ(spool->count(), 4U);
    const auto all = spool->read(0, 100).value();
    ASSERT_EQ(positions(all), (std::vector<std::uint64_t>{1, 2, 3, 7}));
    EXPECT_EQ(all[1].topic, "t/e");
    EXPECT_FALSE(all[1].droppable);
    EXPECT_EQ(all[2].topic, "tag-monitor/dock-3/frames");
    EXPECT_EQ(all[2].payload, std::string("{\"a\":\0\"\xff\"}", 10));
    EXPECT_EQ(all[2].qos, 0);
    // The first argument is an exclusive lower position and the second a limit on the number of
    // messages: read(1, 2) starts after 1 and gives 2 and 3. Reading after the last position gives
    // an empty list, not an error.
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
        // Four messages were stored; 1 and 3 are forgotten, and 99 matches nothing. That leaves 2
        // and 4, at 20 bytes each. Message 3 is an event, so an acknowledgement removes either
        // kind.
        EXPECT_EQ(spool->count(), 2U);
        EXPECT_EQ(spool->bytes(), 40U);
    }
    auto spool = open();
    EXPECT_EQ(positions(spool->read(0, 10).value()), (std::vector<std::uint64_t>{2, 4}));
    // The byte total is right after a reopen too, so the bound goes on from what the file holds.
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
    // A total equal to the bound is allowed: three messages fill 60 bytes and none goes. In
    // "events stay", 100 bytes must shrink to 60, so the sightings 2 and 4 go and the older events
    // 1 and 3 remain. In "sightings before events", even the newest message, 4, goes before event
    // 2. Once no sighting is left, the oldest events go, down to an empty spool if the bound is
    // smaller than one message.
    const Case cases[] = {
        {"under the bound", {true, true, true}, 60, {1, 2, 3}, 0},
        {"one over", {true, true, true, true}, 60, {2, 3, 4}, 1},
        {"events stay", {false, true, false, true, true}, 60, {1, 3, 5}, 2},
        {"only events", {false, false, false, false}, 40, {3, 4}, 2},
        {"sightings before events", {true, false, false, true}, 40, {2, 3}, 2},
        {"a bound below one message", {true, false}, 10, {}, 2},
    };
    for (const Case &c : cases) {
        // Each case starts from no file at all. The log and shared-memory files go with the
        // database, since SQLite would take a leftover log as belonging to the new one. Removing a
        // file that does not exist is no error here.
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
        // Only topic and payload count towards the total, 20 bytes a message; SQLite's own
        // overhead does not.
        EXPECT_EQ(spool->bytes(), 20 * c.kept.size()) << c.name;
    }
}

// Where the table above makes one commit per spool, here the drops pile up over 50 commits and the
// count of them must add up.
TEST_F(SpoolTest, TheBoundHoldsOverManyCommits) {
    auto spool = open(1'000);
    std::uint64_t pos = 0;
    for (int commit = 0; commit < 50; ++commit) {
        std::vector<SpooledMessage> batch;
        for (int i = 0; i < 10; ++i) {
            ++pos;
            batch.push_back(message(pos, pos % 50 != 0)); // one event in 50
        }
        // The last argument is true on commits 0, 10, 20, 30 and 40 and false on the others, so
        // the bound is checked with both values.
        ASSERT_TRUE(spool->commit(batch, {}, commit % 10 == 0)) << spool->error();
        // Checked after every commit: the bound must hold each time a commit returns, not just at
        // the end.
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
    // The read is in position order whatever the kind. Events 50 to 450 fill indexes 0 to 8, the
    // 40 newest sightings are 460 to 499, so index 9 is 460 and index 10 is 461; event 500 comes
    // last.
    EXPECT_EQ(kept[10].pos, 461U);
}

TEST_F(SpoolTest, AFileThatIsNotASpoolIsMovedAsideAndAFreshOneStarted) {
    struct Case {
        const char *name;
        std::string content;
        bool sqlite_other_schema;
    };
    // The first two are not usable SQLite files. The third is a sound database with a foreign
    // table, so only its schema can tell that it is no spool; its content field is not used.
    const Case cases[] = {
        {"garbage", std::string(5000, 'g'), false},
        {"truncated header", "SQLite format 3", false},
        {"another program's database", "", true},
    };
    for (const Case &c : cases) {
        // Without this, a file left by the case before would satisfy the check below that this one
        // was moved aside.
        fs::remove(path_ + ".bad");
        if (c.sqlite_other_schema) {
            // The case before leaves a working spool at this path; the foreign table has to go
            // into a new database, not into that one.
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
        // The handle must be released before the next open, which would otherwise find the file in
        // use. That open then expects a plain ok: the replacement is a proper spool and is not
        // moved aside again.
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
    // SQLite does not create missing parent directories, and it cannot open a directory as a
    // database. Both give failed and no spool, unlike a bad file, which is moved aside and
    // replaced.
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
    // The directory is still in its place: a path that cannot be opened is not renamed out of the
    // way.
    EXPECT_TRUE(fs::is_directory(dir_ + "/a-directory.spool"));
}

TEST_F(SpoolTest, TwoBridgesNeverShareOneFile) {
    auto first = open();
    ASSERT_TRUE(first->commit({message(1, true)}, {}, false));
    auto second = Spool::open(path_, 1'000'000);
    EXPECT_EQ(second.result, SpoolOpen::failed) << second.message;
    EXPECT_NE(second.message.find(path_), std::string::npos) << second.message;
    EXPECT_FALSE(fs::exists(path_ + ".bad")); // a busy file is not a bad one
    // The file is held for as long as the first spool lives. Destroying it is enough for the next
    // open to succeed, with the committed message still there.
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
        // Room for all the events and exactly ten sightings. The first commit of ten fills the
        // spool to the bound and drops nothing; each of the other four drops the ten oldest
        // sightings, which makes the 40 expected below.
        auto spool = open(20 * (EVENTS + 10));
        std::vector<SpooledMessage> events;
        for (std::uint64_t pos = 1; pos <= EVENTS; ++pos) {
            events.push_back(message(pos, false));
        }
        ASSERT_TRUE(spool->commit(events, {}, false)) << spool->error();
        // Taken after the events are stored, so that the difference covers only the five small
        // commits.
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
    // The plan is made from the spool's own statement, on a plain connection, so a change to that
    // statement or to the index shows up here.
    ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + bridge::OLDEST_OF_KIND_SQL).c_str(), -1,
                                 &plan, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string details;
    while (sqlite3_step(plan) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail of each step.
        details += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
        details += "\n";
    }
    sqlite3_finalize(plan);
    sqlite3_close(db);
    // SQLite writes SEARCH when an index narrows the rows and SCAN when it walks them all; TEMP
    // B-TREE would mean a separate sort. The match is on exact text: a plan worded USING COVERING
    // INDEX would not pass.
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
        // Storing 10 and forgetting 4 shows that the old table takes both kinds of change; 9 and
        // 10 are what the check below must find.
        ASSERT_TRUE(spool->commit({message(10, true)}, {4}, true)) << spool->error();
    }
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *check = nullptr;
    // One row with three columns: the schema version, the number of indexes and the positions
    // left.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT user_version FROM pragma_user_version),"
                                 " (SELECT count(*) FROM sqlite_schema WHERE type = 'index'),"
                                 " (SELECT group_concat(pos) FROM messages)",
                                 -1, &check, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(check, 0), 2);
    // An INTEGER PRIMARY KEY is the table's row id and has no index entry of its own, so the one
    // counted is the one the spool added.
    EXPECT_EQ(sqlite3_column_int(check, 1), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(check, 2)), "9,10");
    // The text compared above belongs to the statement and is gone once it is finalized. The
    // statement in turn has to go before the connection, which sqlite3_close would otherwise
    // refuse to close.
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
    // The commit both stores 3 and forgets 1. Neither may take effect: the count, the next
    // position and the messages read below are all as before, so the same commit can be repeated
    // once there is room.
    EXPECT_FALSE(spool->commit({message(3, true)}, {1}, false));
    // The faulty disk answers writes with SQLITE_FULL, and SQLite's text for that code contains
    // "full".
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
    // The helper expects the result ok, so a full disk must not count as a failed open.
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(spool->count(), 0U);
    // Reading before the table exists gives an empty list, not a failed read.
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
    // An ASSERT inside the helper only leaves the helper; this wrapper ends the test as well if
    // the filling fails.
    ASSERT_NO_FATAL_FAILURE(fill_beyond_the_page_cache());
    // A new connection starts with an empty page cache. The bound is passed again because the
    // messages take 3,000,000 bytes, more than the helper's default of 1,000,000.
    auto spool = open(BIG);
    ASSERT_EQ(spool->count(), 3'000U);
    FaultyDisk::fail_reads = true;
    // No value means the read failed; an empty list would mean there is nothing after that
    // position. A caller that mixed them up would take a disk error for the end of the backlog.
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
    // One percent of 4 MiB is about 42 KB, so the lower limit of 256 KiB applies, as it does for a
    // total of 0. 100,000,000 gives its plain one percent, and one percent of 10^12 is cut to 64
    // MiB.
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
    // The state directory wins and is used as it stands; of a colon-separated list the first entry
    // counts, and an empty string is treated like an unset one. The other two get the program's
    // own directory appended, and home also gets .local/state before it.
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
