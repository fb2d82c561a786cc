// The inventory's store on each backend (a real SQLite file in a folder of
// its own, a real PostgreSQL database on a throwaway cluster), against the
// small fixture of inventory_fixture.h whose answers are written by hand:
// upserts, cursors, the questions' queries at their edges, prefixes as plain
// text, retention, schema versions, batches whole or not at all; then
// SQLite's own: files it refuses, and a disk that fills (a tmpfs of the
// test's own, in a mount namespace of its process).
#include "inventory_backends.h"
#include "support.h"
#include "inventory_fixture.h"
#include "copy_store.h"
#include "open_store.h"
#include "sqlite_store.h"
#include "store_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using inventory::Batch;
using inventory::Cursor;
using inventory::Place;
using inventory::SqliteStore;
using inventory::Stay;
using inventory::StayEnd;
using inventory::Store;
using namespace fixture;
using test::under_ci;

// The tests of every backend.
class InventoryStore : public ::testing::TestWithParam<backends::Kind> {
  protected:
    void SetUp() override {
        backend_ = GetParam().make();
        PREPARE_BACKEND_OR_SKIP(*backend_);
    }
    void TearDown() override {
        store_.reset();
        backend_.reset();
    }

    Store &open() {
        store_.reset();
        auto opened = inventory::open_store(backend_->db());
        EXPECT_TRUE(opened.ok()) << opened.error().text;
        if (opened.ok()) {
            store_ = std::move(opened.value());
        }
        return *store_;
    }
    Store &with_fixture() {
        Store &store = open();
        const auto committed = store.commit(fixture::batch());
        EXPECT_TRUE(committed.ok()) << committed.error().text;
        return store;
    }

    std::unique_ptr<backends::Backend> backend_;
    std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, InventoryStore, ::testing::Values(backends::SQLITE, backends::POSTGRES),
                         backends::name_of);

// SQLite's own: its files.
class InventorySqliteStore : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "inventory-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/inventory.db";
    }
    void TearDown() override {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    SqliteStore &open() {
        store_.reset();
        auto opened = SqliteStore::open(path_);
        EXPECT_TRUE(opened.ok()) << opened.error().text;
        if (opened.ok()) {
            store_ = std::move(opened.value());
        }
        return *store_;
    }
    SqliteStore &with_fixture() {
        SqliteStore &store = open();
        const auto committed = store.commit(fixture::batch());
        EXPECT_TRUE(committed.ok()) << committed.error().text;
        return store;
    }

    std::string dir_;
    std::string path_;
    std::unique_ptr<SqliteStore> store_;
};

std::vector<std::string> tids_of(const std::vector<Stay> &stays) {
    std::vector<std::string> tids;
    tids.reserve(stays.size());
    for (const Stay &s : stays) {
        tids.push_back(s.tid);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

std::vector<Stay> value_of(const common::Result<std::vector<Stay>> &stays) {
    EXPECT_TRUE(stays.ok()) << stays.error().text;
    return stays.ok() ? stays.value() : std::vector<Stay>{};
}

TEST_P(InventoryStore, TheLatestVersionOfAStayWinsAndOutlivesAReopen) {
    Store &store = open();
    Stay stay = A1;
    stay.left_ms.reset();
    stay.end = StayEnd::open;
    stay.count = 1;
    ASSERT_TRUE(store.commit(Batch{{stay}, {}}).ok());
    EXPECT_EQ(tids_of(value_of(store.at(Place{Place::Kind::zone, "receiving"}, at_minute(30)))),
              std::vector<std::string>{TID_A});
    // Open still: seen more and stronger, then by another reader of the zone.
    for (const std::string &reader : {A1.reader, std::string("dock-2")}) {
        stay.count += 4;
        stay.rssi_max += 3;
        stay.reader = reader;
        ASSERT_TRUE(store.commit(Batch{{stay}, {}}).ok());
        const auto seen = store.latest_stay(TID_A);
        ASSERT_TRUE(seen.ok() && seen.value().has_value());
        EXPECT_EQ(*seen.value(), stay);
    }

    // The same stay again, closed, its reader changed and seen more.
    ASSERT_TRUE(store.commit(Batch{{A1}, {}}).ok());
    Store &again = open();
    const auto latest = again.latest_stay(TID_A);
    ASSERT_TRUE(latest.ok()) << latest.error().text;
    ASSERT_TRUE(latest.value().has_value());
    EXPECT_EQ(*latest.value(), A1);
    EXPECT_EQ(value_of(again.history(TID_A, at_minute(-100), at_minute(100))), std::vector<Stay>{A1});
    EXPECT_TRUE(value_of(again.open_stays()).empty());
    // Closed at 10: no longer there at 30, still there at 9.
    EXPECT_TRUE(value_of(again.at(Place{Place::Kind::zone, "receiving"}, at_minute(30))).empty());
    EXPECT_EQ(tids_of(value_of(again.at(Place{Place::Kind::zone, "receiving"}, at_minute(9)))),
              std::vector<std::string>{TID_A});

    // Moved to another zone under the same key: the old zone forgets it.
    Stay elsewhere = A1;
    elsewhere.zone = "staging";
    elsewhere.reader = "stage-1";
    ASSERT_TRUE(again.commit(Batch{{elsewhere}, {}}).ok());
    EXPECT_TRUE(value_of(again.at(Place{Place::Kind::zone, "receiving"}, at_minute(9))).empty());
    EXPECT_EQ(value_of(again.at(Place{Place::Kind::zone, "staging"}, at_minute(9))), std::vector<Stay>{elsewhere});
}

// One batch: a stay twice is kept as its last version; texts of any kind
// come back as written; a tag's EPC is its latest stay's, whatever the order
// of the stays in the batch.
TEST_P(InventoryStore, ABatchKeepsEachStaysLastVersionAndAnyText) {
    Store &store = open();
    const std::string odd = "3000\"\\,{}NULL \xc3\xa9";
    Stay first = stay(TID_A, odd, "receiving", "dock-1", 0, std::nullopt, StayEnd::open);
    first.count = 1;
    Stay last = first;
    last.count = 5;
    last.left_ms = at_minute(3);
    last.end = StayEnd::departed;
    Stay later = stay(TID_A, "3000NEWER", "staging", "stage-1", 4, std::nullopt, StayEnd::open);
    ASSERT_TRUE(store.commit(Batch{{later, first, last}, {}}).ok());
    // As written, then opened again (no cache of the writer's).
    for (int round = 0; round < 2; ++round) {
        Store &s = round == 0 ? store : open();
        EXPECT_EQ(value_of(s.history(TID_A, at_minute(-10), at_minute(10))), (std::vector<Stay>{last, later}));
        const auto tags = s.find_tags(TID_A, 2);
        ASSERT_TRUE(tags.ok()) << tags.error().text;
        ASSERT_EQ(tags.value().size(), 1U);
        EXPECT_EQ(tags.value().front().epc, "3000NEWER");
    }
}

// A store copied whole into an empty one of the other backend: every stay
// (more than a batch of the copy), the cursors and the kept events, the
// same answers from both; a target that holds an inventory is refused.
TEST_P(InventoryStore, ACopyIntoTheOtherBackendHoldsEverything) {
    Store &writer = with_fixture();
    constexpr int MANY = 25'000; // two and a half batches of the copy
    Batch more;
    for (int i = 0; i < MANY; ++i) {
        more.stays.push_back(stay("E28011700000DDDD" + std::to_string(10'000'000 + i / 10), "3000", "staging",
                                  "stage-2", 200 + i, 200 + i + 1, StayEnd::departed));
    }
    more.events = {{"e1", R"({"event":"entered"})"}, {"e2", R"({"event":"left"})"}};
    ASSERT_TRUE(writer.commit(more).ok());
    const std::unique_ptr<backends::Backend> other =
        (std::string(GetParam().name) == backends::SQLITE.name ? backends::POSTGRES : backends::SQLITE).make();
    PREPARE_BACKEND_OR_SKIP(*other);
    auto opened = inventory::open_store(other->db());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    Store &to = *opened.value();
    // As the command does: the source opened for reading only.
    auto reading = inventory::open_store(backend_->db(), inventory::Access::read_only);
    ASSERT_TRUE(reading.ok()) << reading.error().text;
    Store &from = *reading.value();

    const auto copied = inventory::copy_store(from, to);
    ASSERT_TRUE(copied.ok()) << copied.error().text;
    EXPECT_EQ(copied.value().stays, fixture::batch().stays.size() + MANY);
    EXPECT_EQ(copied.value().cursors, 2U);
    EXPECT_EQ(copied.value().events, 2U);
    EXPECT_EQ(value_of(to.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_EQ(to.cursors().value(), from.cursors().value());
    EXPECT_EQ(to.unpublished_events().value(), more.events);
    for (const std::string &tid : {TID_A, TID_C, TID_E, std::string("E28011700000DDDD10002499")}) {
        EXPECT_EQ(value_of(to.history(tid, at_minute(-100), at_minute(100'000))),
                  value_of(from.history(tid, at_minute(-100), at_minute(100'000))))
            << tid;
    }
    EXPECT_EQ(value_of(to.at(Place{Place::Kind::zone, "staging"}, at_minute(55))),
              value_of(from.at(Place{Place::Kind::zone, "staging"}, at_minute(55))));
    std::size_t paged = 0;
    std::optional<inventory::StayPosition> after;
    do {
        auto page = to.stays_page(after, 4'000);
        ASSERT_TRUE(page.ok()) << page.error().text;
        paged += page.value().stays.size();
        after = page.value().next;
    } while (after);
    EXPECT_EQ(paged, fixture::batch().stays.size() + MANY);

    const auto again = inventory::copy_store(from, to);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("holds an inventory already"), std::string::npos) << again.error().text;
}

// A site event is kept with the batch that decided it until the broker has
// it, in the order decided; the same event twice is kept once; the store
// opened again (after a crash) still has what was not published.
TEST_P(InventoryStore, SiteEventsAreKeptUntilTheBrokerHasThem) {
    Store &store = open();
    const auto kept = [](Store &s) {
        auto events = s.unpublished_events();
        EXPECT_TRUE(events.ok()) << events.error().text;
        return events.ok() ? events.value() : std::vector<inventory::KeptEvent>{};
    };
    EXPECT_TRUE(kept(store).empty());
    const inventory::KeptEvent b{"bbbb", R"({"event":"entered","id":"bbbb"})"};
    const inventory::KeptEvent a{"aaaa", R"({"event":"left","id":"aaaa"})"};
    const inventory::KeptEvent c{"cccc", R"({"event":"moved","id":"cccc"})"};
    Batch first{{}, {}};
    first.events = {b, a};
    ASSERT_TRUE(store.commit(first).ok());
    EXPECT_EQ(kept(store), (std::vector<inventory::KeptEvent>{b, a}));
    Batch second{{}, {}};
    second.events = {c, a};
    second.published = {"bbbb"};
    ASSERT_TRUE(store.commit(second).ok());
    Store &again = open();
    EXPECT_EQ(kept(again), (std::vector<inventory::KeptEvent>{a, c}));
    Batch last{{}, {}};
    last.published = {"aaaa", "cccc"};
    ASSERT_TRUE(again.commit(last).ok());
    EXPECT_TRUE(kept(again).empty());
}

TEST_P(InventoryStore, CursorsAreKeptPerReaderAndRun) {
    Store &store = with_fixture();
    ASSERT_TRUE(store.commit(Batch{{}, {{"stage-1", "run-7", 9, 3}, {"dock-1", "run-2", 1, 0}}}).ok());
    Store &again = open();
    const auto cursors = again.cursors();
    ASSERT_TRUE(cursors.ok()) << cursors.error().text;
    const std::vector<Cursor> expected{
        {"dock-1", "run-1", 17, 0}, {"dock-1", "run-2", 1, 0}, {"stage-1", "run-7", 9, 3}};
    EXPECT_EQ(cursors.value(), expected);
}

TEST_P(InventoryStore, OpenStaysAreWhatIngestStartsFrom) {
    Store &store = with_fixture();
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
}

TEST_P(InventoryStore, WhereIsTheOpenStayElseTheLast) {
    Store &store = with_fixture();
    struct Case {
        const std::string &tid;
        const Stay &stay;
    };
    for (const Case &c : {Case{TID_A, A3}, Case{TID_B, B2}, Case{TID_C, C1}, Case{TID_D, D1}}) {
        const auto latest = store.latest_stay(c.tid);
        ASSERT_TRUE(latest.ok()) << latest.error().text;
        ASSERT_TRUE(latest.value().has_value()) << c.tid;
        EXPECT_EQ(*latest.value(), c.stay);
    }
    // An open stay wins over a closed one that began later.
    ASSERT_TRUE(store.commit(Batch{{stay(TID_B, EPC_B, "receiving", "dock-1", 70, 80, StayEnd::departed)}, {}}).ok());
    EXPECT_EQ(*store.latest_stay(TID_B).value(), B2);
    const auto unknown = store.latest_stay("E2801170000002FFFF000009");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown.value().has_value());
}

TEST_P(InventoryStore, HistoryHoldsTheStaysThatOverlapTheWindowEdgesIncluded) {
    Store &store = with_fixture();
    struct Case {
        std::int64_t since;
        std::int64_t until;
        std::vector<Stay> stays;
    };
    for (const Case &c : std::vector<Case>{
             {-100, 1000, {A1, A2, A3}},
             {10, 40, {A2, A3}}, // A1 left at 10: gone by then; A3 arrived at 40: there at 40
             {9, 9, {A1}},
             {10, 10, {A2}},
             {30, 39, {}}, // between A2 and A3
             {35, 45, {A3}},
             {-10, -1, {}},
         }) {
        SCOPED_TRACE(std::to_string(c.since) + ".." + std::to_string(c.until));
        EXPECT_EQ(value_of(store.history(TID_A, at_minute(c.since), at_minute(c.until))), c.stays);
    }
}

TEST_P(InventoryStore, AtHoldsTheStaysThereAtThatTime) {
    Store &store = with_fixture();
    struct Case {
        Place::Kind kind;
        const char *place;
        std::int64_t minute;
        std::vector<std::string> tids;
    };
    const auto zone = Place::Kind::zone;
    const auto reader = Place::Kind::reader;
    for (const Case &c : std::vector<Case>{
             {zone, "receiving", 5, {TID_A, TID_B}}, // B arrived at 5
             {zone, "receiving", 10, {TID_B}},       // A left at 10
             {zone, "receiving", 20, {}},            // B left at 20
             {zone, "receiving", 40, {TID_A}},       // open, arrived at 40
             {zone, "receiving", 100000, {TID_A}},
             {zone, "receiving", -1, {}},
             {zone, "staging", 25, {TID_A, TID_B}},
             {zone, "staging", 30, {TID_B}},
             {zone, "staging", 55, {TID_B, TID_D}},
             {zone, "staging", 105, {TID_B, TID_E}},
             {zone, "dock-3", 49, {TID_C}},
             {zone, "dock-3", 50, {}},
             {zone, "nowhere", 5, {}},
             {reader, "dock-1", 5, {TID_A, TID_B}},
             {reader, "dock-1", 45, {}},
             {reader, "dock-2", 45, {TID_A}},
             {reader, "stage-2", 105, {TID_E}},
             {reader, "dock-3", 0, {TID_C}},
         }) {
        SCOPED_TRACE(std::string(c.place) + " at " + std::to_string(c.minute));
        EXPECT_EQ(tids_of(value_of(store.at(Place{c.kind, c.place}, at_minute(c.minute)))), c.tids);
    }
    // The rows are the stays, whole.
    EXPECT_EQ(value_of(store.at(Place{zone, "receiving"}, at_minute(5))), (std::vector<Stay>{A1, B1}));
}

// Within a minute of a stay's end: the index's 32-bit coordinates round
// to about two minutes there, the answer must not.
TEST_P(InventoryStore, AtIsExactToTheMillisecond) {
    Store &store = open();
    Stay s = A1;
    s.arrived_ms = T0_MS + 1;
    s.left_ms = T0_MS + 1001;
    ASSERT_TRUE(store.commit(Batch{{s}, {}}).ok());
    const Place receiving{Place::Kind::zone, "receiving"};
    EXPECT_TRUE(value_of(store.at(receiving, T0_MS)).empty());
    EXPECT_EQ(value_of(store.at(receiving, T0_MS + 1)).size(), 1U);
    EXPECT_EQ(value_of(store.at(receiving, T0_MS + 1000)).size(), 1U);
    EXPECT_TRUE(value_of(store.at(receiving, T0_MS + 1001)).empty());
}

TEST_P(InventoryStore, ZonesCountTheirOpenStays) {
    Store &store = with_fixture();
    const auto zones = store.zones();
    ASSERT_TRUE(zones.ok()) << zones.error().text;
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"dock-3", 0}, {"receiving", 1}, {"staging", 1}};
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto &z : zones.value()) {
        got.emplace_back(z.zone, z.tags);
    }
    EXPECT_EQ(got, expected);
}

TEST_P(InventoryStore, PlacesAreZonesFirstThenReaders) {
    Store &store = with_fixture();
    struct Case {
        const char *name;
        std::optional<Place::Kind> kind;
    };
    for (const Case &c : std::vector<Case>{{"receiving", Place::Kind::zone},
                                           {"dock-3", Place::Kind::zone}, // a reader in no zone
                                           {"dock-1", Place::Kind::reader},
                                           {"stage-2", Place::Kind::reader},
                                           {"nowhere", std::nullopt},
                                           {"Receiving", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const auto place = store.find_place(c.name);
        ASSERT_TRUE(place.ok()) << place.error().text;
        ASSERT_EQ(place.value().has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(place.value()->kind, *c.kind);
            EXPECT_EQ(place.value()->name, c.name);
        }
    }
}

TEST_P(InventoryStore, PrefixesAreRangesOfPlainText) {
    Store &store = with_fixture();
    struct Case {
        std::string prefix;
        std::vector<std::string> tids;
    };
    for (const Case &c : std::vector<Case>{
             {"E2801170000002AAAA000001", {TID_A}},
             {"e2801170000002aaaa00000", {TID_A, TID_B}}, // any case
             {"E2801170000002C", {TID_C}},
             {"3000BBBB", {TID_B}},                      // by EPC
             {"3000AAAA0001", {TID_A, TID_E}},           // A's EPC starts E's
             {"31%", {TID_C}},                           // '%' is a character
             {"31%'", {TID_C}},                          // so is a quote
             {"%", {}},
             {"'", {}},
             {"31_", {}},                                // '_' too
             {"E2801170000002AAAA000001X", {}},
             {"F", {}},
             {std::string("\xff\xff", 2), {}},           // no end to the range
         }) {
        SCOPED_TRACE(c.prefix);
        const auto tags = store.find_tags(c.prefix, 10);
        ASSERT_TRUE(tags.ok()) << tags.error().text;
        std::vector<std::string> tids;
        for (const auto &t : tags.value()) {
            tids.push_back(t.tid);
        }
        EXPECT_EQ(tids, c.tids);
    }
    const auto limited = store.find_tags("E28", 2);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited.value().size(), 2U);
    // A tag's EPC is the one of its latest stay.
    ASSERT_TRUE(store.commit(Batch{{stay(TID_C, "4444", "dock-3", "dock-3", 60, std::nullopt, StayEnd::open)}, {}})
                    .ok());
    EXPECT_TRUE(store.find_tags("31%", 10).value().empty());
    ASSERT_EQ(store.find_tags("4444", 10).value().size(), 1U);
    EXPECT_EQ(store.find_tags("4444", 10).value().front().tid, TID_C);
    EXPECT_EQ(inventory::prefix_end("AB"), "AC");
    EXPECT_EQ(inventory::prefix_end(std::string("A\xff", 2)), "B");
    EXPECT_EQ(inventory::prefix_end(std::string("\xff", 1)), "");
}

TEST_P(InventoryStore, RetentionForgetsClosedStaysInBatchesNeverAnOpenOne) {
    Store &store = with_fixture();
    // Ended before 35: A1 (10), B1 (20), A2 (30); B2 began at 25 and is open.
    const auto first = store.forget_before(at_minute(35), 2);
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first.value(), 2U);
    EXPECT_EQ(store.forget_before(at_minute(35), 2).value(), 1U);
    EXPECT_EQ(store.forget_before(at_minute(35), 2).value(), 0U);
    EXPECT_EQ(value_of(store.history(TID_A, at_minute(-100), at_minute(1000))), std::vector<Stay>{A3});
    EXPECT_EQ(value_of(store.history(TID_B, at_minute(-100), at_minute(1000))), std::vector<Stay>{B2});
    EXPECT_TRUE(value_of(store.at(Place{Place::Kind::zone, "receiving"}, at_minute(5))).empty());

    // However old, an open stay stays.
    EXPECT_EQ(store.forget_before(at_minute(1'000'000), 100).value(), 3U); // C1, D1, E1
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_TRUE(value_of(store.at(Place{Place::Kind::zone, "staging"}, at_minute(55))) == std::vector<Stay>{B2});
}

TEST_F(InventorySqliteStore, AStoreThatCannotBeOpenedNamesItself) {
    // Under a regular file: refused even to root.
    const std::string file = dir_ + "/plain";
    std::ofstream(file) << "x";
    const std::string path = file + "/inventory.db";
    const auto opened = SqliteStore::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text.find(path), std::string::npos) << opened.error().text;
    EXPECT_FALSE(inventory::is_no_room(opened.error()));

    const auto missing = SqliteStore::open(dir_ + "/none.db", SqliteStore::Access::read_only);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find(dir_ + "/none.db"), std::string::npos) << missing.error().text;

    std::ofstream(dir_ + "/text.db") << "not a database, just some text that is long enough to be read";
    const auto text = SqliteStore::open(dir_ + "/text.db");
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().text.find(dir_ + "/text.db"), std::string::npos) << text.error().text;
}

TEST_F(InventorySqliteStore, AnSqliteFileOfOtherTablesIsNotTaken) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto opened = SqliteStore::open(path_);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text.find(path_), std::string::npos) << opened.error().text;
}

TEST_P(InventoryStore, ANewerSchemaIsRefusedByName) {
    with_fixture();
    store_.reset();
    backend_->set_schema_version(backend_->schema_version() + 1);
    const auto opened = inventory::open_store(backend_->db());
    ASSERT_FALSE(opened.ok());
    const std::string &text = opened.error().text;
    EXPECT_NE(text.find(backend_->db()), std::string::npos) << text;
    EXPECT_NE(text.find("schema version " + std::to_string(backend_->schema_version() + 1)), std::string::npos)
        << text;
    // Its own version opens, read only too.
    backend_->set_schema_version(backend_->schema_version());
    const auto reader = inventory::open_store(backend_->db(), inventory::Access::read_only);
    ASSERT_TRUE(reader.ok()) << reader.error().text;
    EXPECT_EQ(*reader.value()->latest_stay(TID_D).value(), D1);
}

// A batch that fails half-way, not for want of room (another connection's
// trigger refuses its cursor): none of its stays stay, and the next batch
// goes in.
TEST_P(InventoryStore, ABatchIsWrittenWholeOrNotAtAll) {
    Store &store = with_fixture();
    backend_->refuse_refused_run();
    const Stay late = stay(TID_D, EPC_D, "receiving", "dock-1", 70, std::nullopt, StayEnd::open);
    const auto refused = store.commit(Batch{{late}, {{"dock-1", "run-1", 30, 0}, {"dock-1", "refused", 1, 0}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(inventory::is_no_room(refused.error())) << refused.error().text;
    EXPECT_NE(refused.error().text.find(backend_->db()), std::string::npos) << refused.error().text;
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_EQ(store.cursors().value().front().last_event, 17U);

    const auto next = store.commit(Batch{{late}, {{"dock-1", "run-1", 30, 0}}});
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3, late}));
    EXPECT_EQ(store.cursors().value().front().last_event, 30U);
}

// Another connection reads while the store writes: the questions beside the
// service.
TEST_P(InventoryStore, AReaderSeesEachBatchWhole) {
    Store &writer = with_fixture();
    auto reader = inventory::open_store(backend_->db(), inventory::Access::read_only);
    ASSERT_TRUE(reader.ok()) << reader.error().text;
    EXPECT_EQ(value_of(reader.value()->open_stays()).size(), 2U);
    ASSERT_TRUE(writer.commit(Batch{{stay(TID_D, EPC_D, "receiving", "dock-1", 70, std::nullopt, StayEnd::open)},
                                    {{"dock-1", "run-1", 18, 0}}})
                    .ok());
    EXPECT_EQ(value_of(reader.value()->open_stays()).size(), 3U);
    EXPECT_EQ(reader.value()->cursors().value().front().last_event, 18U);
}

// A tmpfs of 4 MiB of the test's own: filled by a file, emptied by removing
// it.
class InventoryStoreFullDisk : public InventorySqliteStore {
  protected:
    void SetUp() override {
        InventorySqliteStore::SetUp();
        const std::string refused = test::mount_small_tmpfs(dir_, "4m");
        if (!refused.empty()) {
            if (under_ci()) {
                FAIL() << "no small filesystem of the test's own (" << refused << "); CI runs as root";
            }
            GTEST_SKIP() << "no small filesystem of the test's own: " << refused;
        }
        mounted_ = true;
    }
    void TearDown() override {
        store_.reset();
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        InventorySqliteStore::TearDown();
    }
    void fill() {
        std::ofstream out(dir_ + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    void make_room() { fs::remove(dir_ + "/fill"); }

    bool mounted_ = false;
};

TEST_F(InventoryStoreFullDisk, AFullDiskIsToldApartAndLosesNothing) {
    SqliteStore &store = with_fixture();
    // More than the log has room for already.
    Batch big;
    for (int i = 0; i < 2000; ++i) {
        big.stays.push_back(stay("E28011700000FFFF" + std::to_string(10'000'000 + i), std::string(40, 'E'),
                                 "receiving", "dock-1", 200 + i, std::nullopt, StayEnd::open));
    }
    big.cursors = {{"dock-1", "run-1", 4000, 1}};
    fill();
    const auto full = store.commit(big);
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(inventory::is_no_room(full.error())) << full.error().text;
    EXPECT_NE(full.error().text.find(path_), std::string::npos) << full.error().text;
    // Nothing of the batch, cursors included; the rest readable.
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_EQ(store.cursors().value().front().last_event, 17U);

    make_room();
    const auto committed = store.commit(big);
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    SqliteStore &again = open();
    EXPECT_EQ(value_of(again.open_stays()).size(), 2002U);
    EXPECT_EQ(again.cursors().value().front().last_event, 4000U);
    EXPECT_EQ(*again.latest_stay(TID_A).value(), A3);
}

} // namespace
