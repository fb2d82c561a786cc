// The PostgreSQL store's own behaviour, on the test program's throwaway
// cluster: how --db picks the backend, a password on the command line
// refused, the months of stays and retention that drops them whole while
// keeping open stays, a server that stops and comes back, and a full disk.
#include "inventory_backends.h"
#include "inventory_fixture.h"
#include "open_store.h"
#include "pg_store.h"
#include "store_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using inventory::Access;
using inventory::Batch;
using inventory::PgStore;
using inventory::Stay;
using inventory::StayEnd;
using inventory::Store;
using namespace fixture;

constexpr std::int64_t DAY_MS = 86'400'000;
// date -u -d 2026-10-01 +%s, and so on.
constexpr std::int64_t OCTOBER_MS = 1'790'812'800'000;
constexpr std::int64_t NOVEMBER_MS = 1'793'491'200'000;
constexpr std::int64_t DECEMBER_MS = 1'796'083'200'000;
constexpr std::int64_t JANUARY_MS = 1'798'761'600'000;

std::vector<Stay> value_of(const common::Result<std::vector<Stay>> &stays) {
    EXPECT_TRUE(stays.ok()) << stays.error().text;
    return stays.ok() ? stays.value() : std::vector<Stay>{};
}

class InventoryPostgresStore : public ::testing::Test {
  protected:
    void SetUp() override { PREPARE_BACKEND_OR_SKIP(backend_); }

    Store &open() {
        store_.reset();
        auto opened = inventory::open_store(backend_.db());
        EXPECT_TRUE(opened.ok()) << opened.error().text;
        if (opened.ok()) {
            store_ = std::move(opened.value());
        }
        return *store_;
    }
    std::vector<std::string> months() const {
        return test_support::shared_pg_cluster().column(
            backend_.database(), "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                 "WHERE i.inhparent = 'tag_monitor_inventory.stays'::regclass ORDER BY 1");
    }

    backends::PostgresBackend backend_;
    std::unique_ptr<Store> store_;
};

TEST(InventoryPostgresUri, APasswordOnTheCommandLineIsRefusedWithoutBeingSaid) {
    for (const char *uri : {"postgresql://inventory:s3cr3t-pw@/inventory?host=/nonexistent",
                                  "postgresql:///inventory?host=/run/postgresql&password=s3cr3t-pw",
                                  "postgres://inventory:s3cr3t-pw@/inventory"}) {
        SCOPED_TRACE(uri);
        const auto opened = inventory::open_store(uri);
        ASSERT_FALSE(opened.ok());
        const std::string &text = opened.error().text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        EXPECT_NE(text.find("password"), std::string::npos) << text;
        EXPECT_NE(text.find("passfile"), std::string::npos) << text;
        EXPECT_FALSE(inventory::is_unavailable(opened.error())) << text;
    }
}

TEST(InventoryPostgresUri, DbIsAUriOrAPath) {
    struct Case {
        const char *db;
        bool uri;
    };
    for (const Case &c : {Case{"postgresql://inventory@db/inventory", true}, Case{"postgres:///inventory", true},
                          Case{"/var/lib/tag-monitor-inventory/inventory.db", false},
                          Case{"postgresql.db", false}, Case{"./postgresql://x", false}}) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(PgStore::is_uri(c.db), c.uri);
    }
}

TEST(InventoryPostgresUri, MonthsAreUtcCalendarMonths) {
    struct Case {
        std::int64_t time_ms;
        std::int64_t begin_ms;
        std::int64_t end_ms;
        const char *name;
    };
    for (const Case &c : {
             Case{T0_MS, DECEMBER_MS, JANUARY_MS, "stays_202612"},
             Case{DECEMBER_MS, DECEMBER_MS, JANUARY_MS, "stays_202612"},
             Case{DECEMBER_MS - 1, NOVEMBER_MS, DECEMBER_MS, "stays_202611"},
             Case{JANUARY_MS - 1, DECEMBER_MS, JANUARY_MS, "stays_202612"},
             Case{-1, -2'678'400'000, 0, "stays_196912"},
         }) {
        SCOPED_TRACE(c.name);
        const PgStore::Month month = PgStore::month_of(c.time_ms);
        EXPECT_EQ(month.begin_ms, c.begin_ms);
        EXPECT_EQ(month.end_ms, c.end_ms);
        EXPECT_EQ(month.name, c.name);
    }
}

TEST_F(InventoryPostgresStore, DbPicksTheBackend) {
    EXPECT_NE(dynamic_cast<PgStore *>(&open()), nullptr);
    backends::SqliteBackend sqlite;
    ASSERT_EQ(sqlite.prepare(), "");
    const auto file = inventory::open_store(sqlite.db());
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_NE(dynamic_cast<inventory::SqliteStore *>(file.value().get()), nullptr);
    EXPECT_TRUE(fs::exists(sqlite.db()));
}

TEST_F(InventoryPostgresStore, AReaderOfADatabaseWithNoInventoryIsRefusedByName) {
    const auto opened = inventory::open_store(backend_.db(), Access::read_only);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text.find(backend_.db()), std::string::npos) << opened.error().text;
    EXPECT_NE(opened.error().text.find("no inventory"), std::string::npos) << opened.error().text;
    // The reader made nothing: the service then makes the schema.
    EXPECT_TRUE(months().empty());
    ASSERT_TRUE(open().commit(fixture::batch()).ok());
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202612", "stays_202701"}));
}

TEST_F(InventoryPostgresStore, AServerThatIsNotThereIsUnavailableAndNamed) {
    const std::string empty = test_support::shared_pg_cluster().dir() + "/nobody-here";
    fs::create_directories(empty);
    const std::string uri = "postgresql://postgres@/inventory?host=" + empty;
    const auto opened = inventory::open_store(uri);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(inventory::is_unavailable(opened.error())) << opened.error().text;
    EXPECT_NE(opened.error().text.find(uri), std::string::npos) << opened.error().text;
}

// The password the way the docs give it: in a passfile that the URI names,
// for a user the server asks a password of.
TEST_F(InventoryPostgresStore, ThePasswordComesFromAPassfile) {
    test_support::PgCluster &cluster = test_support::shared_pg_cluster();
    const std::string hba = cluster.dir() + "/data/pg_hba.conf";
    {
        std::ifstream in(hba);
        std::stringstream was;
        was << in.rdbuf();
        std::ofstream(hba) << "local all inventory_pw scram-sha-256\n" << was.str();
    }
    ASSERT_EQ(cluster.execute("postgres", "DO $$ BEGIN CREATE ROLE inventory_pw LOGIN PASSWORD 'pw-in-a-file'; "
                                          "EXCEPTION WHEN duplicate_object THEN NULL; END $$; "
                                          "GRANT CREATE ON DATABASE " + backend_.database() + " TO inventory_pw; "
                                          "SELECT pg_reload_conf()"),
              "");
    const std::string passfile = cluster.dir() + "/pgpass";
    std::ofstream(passfile) << "*:*:*:inventory_pw:pw-in-a-file\n";
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
    std::string uri = backend_.db();
    uri.replace(uri.find("postgres@"), std::string("postgres@").size(), "inventory_pw@");

    ::setenv("PGPASSFILE", (cluster.dir() + "/no-passfile").c_str(), 1);
    const auto refused = inventory::open_store(uri);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find(uri), std::string::npos) << refused.error().text;

    const auto opened = inventory::open_store(uri + "&passfile=" + passfile);
    ::unsetenv("PGPASSFILE");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    ASSERT_TRUE(opened.value()->commit(fixture::batch()).ok());
    EXPECT_EQ(value_of(opened.value()->open_stays()), (std::vector<Stay>{B2, A3}));
}

// Months wholly before the cutoff whose stays all ended before it go whole;
// a month with an open stay (or one that ends later) loses its old rows one
// batch at a time and stays, until its last stay is closed and old enough.
TEST_F(InventoryPostgresStore, RetentionDropsWholeMonthsAndKeepsOpenStays) {
    Store &store = open();
    const auto at = [](std::int64_t month_ms, std::int64_t day) { return month_ms + day * DAY_MS; };
    const auto closed = [](const std::string &tid, std::int64_t arrived, std::int64_t left) {
        Stay s = stay(tid, EPC_A, "receiving", "dock-1", 0, 0, StayEnd::departed);
        s.arrived_ms = arrived;
        s.left_ms = left;
        return s;
    };
    const Stay october_a = closed(TID_A, at(OCTOBER_MS, 4), at(OCTOBER_MS, 5));
    const Stay october_b = closed(TID_B, at(OCTOBER_MS, 9), at(OCTOBER_MS, 10));
    const Stay november_a = closed(TID_A, at(NOVEMBER_MS, 2), at(NOVEMBER_MS, 3));
    Stay november_open = closed(TID_C, at(NOVEMBER_MS, 19), 0);
    november_open.left_ms.reset();
    november_open.end = StayEnd::open;
    const Stay december_b = closed(TID_B, at(DECEMBER_MS, 1), at(DECEMBER_MS, 2));
    ASSERT_TRUE(store.commit(Batch{{october_a, october_b, november_a, november_open, december_b}, {}}).ok());
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202610", "stays_202611", "stays_202612", "stays_202701"}));

    // October goes whole: both its stays at once, more than the batch.
    const auto first = store.forget_before(DECEMBER_MS, 1);
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first.value(), 2U);
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202611", "stays_202612", "stays_202701"}));
    // November holds an open stay: its closed one goes as a row.
    EXPECT_EQ(store.forget_before(DECEMBER_MS, 1).value(), 1U);
    EXPECT_EQ(store.forget_before(DECEMBER_MS, 1).value(), 0U);
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202611", "stays_202612", "stays_202701"}));
    EXPECT_EQ(value_of(store.open_stays()), std::vector<Stay>{november_open});
    EXPECT_TRUE(value_of(store.history(TID_A, 0, JANUARY_MS)).empty());
    EXPECT_EQ(value_of(store.history(TID_B, 0, JANUARY_MS)), std::vector<Stay>{december_b});

    // Closed at last, before the cutoff: November goes whole too.
    Stay november_closed = november_open;
    november_closed.left_ms = at(NOVEMBER_MS, 25);
    november_closed.end = StayEnd::departed;
    ASSERT_TRUE(store.commit(Batch{{november_closed}, {}}).ok());
    EXPECT_EQ(store.forget_before(DECEMBER_MS, 10).value(), 1U);
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202612", "stays_202701"}));
    EXPECT_TRUE(value_of(store.open_stays()).empty());
    EXPECT_EQ(store.forget_before(DECEMBER_MS, 10).value(), 0U);

    // December, over by then, holds a stay that ends after the cutoff: it
    // stays, and its other stay goes as a row.
    const Stay december_late = closed(TID_D, at(DECEMBER_MS, 20), at(JANUARY_MS, 9));
    ASSERT_TRUE(store.commit(Batch{{december_late}, {}}).ok());
    EXPECT_EQ(store.forget_before(JANUARY_MS + 1, 10).value(), 1U);
    EXPECT_EQ(store.forget_before(JANUARY_MS + 1, 10).value(), 0U);
    EXPECT_EQ(months(), (std::vector<std::string>{"stays_202612", "stays_202701"}));
    EXPECT_TRUE(value_of(store.history(TID_B, 0, JANUARY_MS)).empty());
    EXPECT_EQ(value_of(store.history(TID_D, 0, JANUARY_MS)), std::vector<Stay>{december_late});
}

// The server stops mid-run (as a restart or an upgrade does): each call
// says so in a way the caller tells apart and waits out; once it is back,
// the next call connects again, and the batch that failed goes in whole.
TEST_F(InventoryPostgresStore, AServerThatStopsIsUnavailableThenWorksAgain) {
    Store &store = open();
    ASSERT_TRUE(store.commit(fixture::batch()).ok());
    test_support::PgCluster &cluster = test_support::shared_pg_cluster();
    ASSERT_TRUE(cluster.stop()) << cluster.why();

    const Stay late = stay(TID_D, EPC_D, "receiving", "dock-1", 70, std::nullopt, StayEnd::open);
    const Batch batch{{late}, {{"dock-1", "run-1", 30, 0}}};
    const auto lost = store.commit(batch);
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(inventory::is_unavailable(lost.error())) << lost.error().text;
    EXPECT_FALSE(inventory::is_no_room(lost.error())) << lost.error().text;
    EXPECT_NE(lost.error().text.find(backend_.db()), std::string::npos) << lost.error().text;
    const auto still_lost = store.open_stays();
    ASSERT_FALSE(still_lost.ok());
    EXPECT_TRUE(inventory::is_unavailable(still_lost.error())) << still_lost.error().text;

    ASSERT_TRUE(cluster.start()) << cluster.why();
    const auto again = store.commit(batch);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3, late}));
    Store &reopened = open();
    EXPECT_EQ(value_of(reopened.open_stays()), (std::vector<Stay>{B2, A3, late}));
    EXPECT_EQ(reopened.cursors().value().front().last_event, 30U);
    EXPECT_EQ(*reopened.latest_stay(TID_C).value(), C1);
}

// The server's own disk_full (SQLSTATE 53100), raised by a trigger on the
// stays at the batch's last stay: told apart as a full disk, and nothing of
// the batch stays.
TEST_F(InventoryPostgresStore, AFullDiskIsToldApartAndLosesNothing) {
    Store &store = open();
    ASSERT_TRUE(store.commit(fixture::batch()).ok());
    backend_.exec("CREATE FUNCTION full_disk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = 'disk_full'; "
                  "END $$; CREATE TRIGGER full_disk BEFORE INSERT ON stays FOR EACH ROW "
                  "WHEN (new.count = 4242) EXECUTE FUNCTION full_disk()");
    Batch big;
    for (int i = 0; i < 50; ++i) {
        big.stays.push_back(stay("E28011700000FFFF" + std::to_string(10'000'000 + i), std::string(40, 'E'),
                                 "receiving", "dock-1", 200 + i, std::nullopt, StayEnd::open));
    }
    big.stays.back().count = 4242;
    big.cursors = {{"dock-1", "run-1", 4000, 1}};
    const auto full = store.commit(big);
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(inventory::is_no_room(full.error())) << full.error().text;
    EXPECT_NE(full.error().text.find(backend_.db()), std::string::npos) << full.error().text;
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_EQ(store.cursors().value().front().last_event, 17U);

    backend_.exec("DROP TRIGGER full_disk ON stays");
    const auto committed = store.commit(big);
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    EXPECT_EQ(value_of(open().open_stays()).size(), 52U);
    EXPECT_EQ(store_->cursors().value().front().last_event, 4000U);
}

// A batch of more stays than go to the server at once, refused at a stay
// in its second thousand: nothing of it stays, the error names the cause,
// and the same connection writes the next batch.
TEST_F(InventoryPostgresStore, AStayRefusedAmidALargeBatchLeavesNothingOfItAndTheStoreGoesOn) {
    Store &store = open();
    ASSERT_TRUE(store.commit(fixture::batch()).ok());
    backend_.exec("CREATE FUNCTION refuse_stay() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE EXCEPTION 'this stay is refused'; END $$; CREATE TRIGGER refuse_stay BEFORE INSERT ON "
                  "stays FOR EACH ROW WHEN (new.count = 4243) EXECUTE FUNCTION refuse_stay()");
    Batch large;
    for (int i = 0; i < 2500; ++i) {
        large.stays.push_back(stay("E28011700000EEEE" + std::to_string(10'000'000 + i), "3000", "receiving",
                                   "dock-1", 300 + i, std::nullopt, StayEnd::open));
    }
    large.stays[1500].count = 4243;
    large.cursors = {{"dock-1", "run-1", 5000, 0}};
    const auto refused = store.commit(large);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("this stay is refused"), std::string::npos) << refused.error().text;
    EXPECT_FALSE(inventory::is_unavailable(refused.error())) << refused.error().text;
    EXPECT_EQ(value_of(store.open_stays()), (std::vector<Stay>{B2, A3}));
    EXPECT_EQ(store.cursors().value().front().last_event, 17U);

    backend_.exec("DROP TRIGGER refuse_stay ON stays");
    const auto committed = store.commit(large);
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    EXPECT_EQ(value_of(open().open_stays()).size(), 2502U);
    EXPECT_EQ(store_->cursors().value().front().last_event, 5000U);
}

} // namespace
