// The inventory's store tests run on each backend: an SQLite file in a
// folder of the test's own, and a PostgreSQL database of its own on the
// test program's one throwaway cluster. A backend gives what the tests do
// behind the store's back: open another connection, refuse a cursor, set
// the schema's version.
#pragma once

#include "inventory_fixture.h"
#include "open_store.h"
#include "pg_cluster.h"
#include "pg_store.h"
#include "sqlite_store.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace backends {

class Backend {
  public:
    Backend() = default;
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;
    virtual ~Backend() = default;

    // An empty store's place; the reason when there can be none.
    virtual std::string prepare() = 0;
    // What --db would say: a path or a URI.
    virtual std::string db() const = 0;
    virtual int schema_version() const = 0;
    // Behind the store's back, on a connection of its own.
    virtual void set_schema_version(int version) = 0;
    // A trigger that refuses a cursor of the run named "refused".
    virtual void refuse_refused_run() = 0;
};

class SqliteBackend final : public Backend {
  public:
    ~SqliteBackend() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    std::string prepare() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "inventory-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a folder";
        }
        dir_ = pattern;
        return {};
    }
    std::string db() const override { return dir_ + "/inventory.db"; }
    int schema_version() const override { return inventory::SqliteStore::SCHEMA_VERSION; }
    void set_schema_version(int version) override {
        exec("PRAGMA user_version = " + std::to_string(version));
    }
    void refuse_refused_run() override {
        exec("CREATE TRIGGER refuse BEFORE INSERT ON cursors WHEN new.run = 'refused' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    const std::string &dir() const { return dir_; }

  private:
    void exec(const std::string &sql) const {
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(handle);
    }

    std::string dir_;
};

class PostgresBackend final : public Backend {
  public:
    std::string prepare() override {
        test_support::PgCluster &cluster = test_support::shared_pg_cluster();
        if (!cluster.running()) {
            return cluster.why();
        }
        database_ = cluster.new_database();
        return database_.empty() ? cluster.why() : std::string();
    }
    std::string db() const override { return test_support::shared_pg_cluster().uri(database_); }
    int schema_version() const override { return inventory::PgStore::SCHEMA_VERSION; }
    void set_schema_version(int version) override {
        exec("UPDATE schema_version SET version = " + std::to_string(version));
    }
    void refuse_refused_run() override {
        exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$; "
             "CREATE TRIGGER refuse BEFORE INSERT ON cursors FOR EACH ROW WHEN (new.run = 'refused') "
             "EXECUTE FUNCTION refuse()");
    }
    // SQL in the inventory's schema.
    void exec(const std::string &sql) const {
        const std::string failed = test_support::shared_pg_cluster().execute(
            database_, "SET search_path TO " + std::string(inventory::PgStore::SCHEMA) + "; " + sql);
        EXPECT_TRUE(failed.empty()) << sql << ": " << failed;
    }
    const std::string &database() const { return database_; }

  private:
    std::string database_;
};

struct Kind {
    const char *name;
    std::unique_ptr<Backend> (*make)();
};

inline const Kind SQLITE{"Sqlite", [] { return std::unique_ptr<Backend>(new SqliteBackend); }};
inline const Kind POSTGRES{"Postgres", [] { return std::unique_ptr<Backend>(new PostgresBackend); }};

// Its name, not its bytes, in the tests' names.
inline void PrintTo(const Kind &kind, std::ostream *out) { *out << kind.name; }

inline std::string name_of(const ::testing::TestParamInfo<Kind> &info) { return info.param.name; }

// Prepares the backend, or says why not: a skip, or under CI a failure.
#define PREPARE_BACKEND_OR_SKIP(backend)                                                                          \
    do {                                                                                                          \
        const std::string why_not = (backend).prepare();                                                          \
        if (!why_not.empty()) {                                                                                   \
            if (test::under_ci()) {                                                                       \
                FAIL() << "no store to test (" << why_not << "); CI installs postgresql";                        \
            }                                                                                                     \
            GTEST_SKIP() << "no store to test: " << why_not;                                                      \
        }                                                                                                         \
    } while (false)

// A store of each backend that holds the fixture's stays
// (inventory_fixture.h), for the tests of what is asked of it.
class FixtureStoreTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        backend_ = GetParam().make();
        PREPARE_BACKEND_OR_SKIP(*backend_);
        auto opened = inventory::open_store(backend_->db());
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        store_ = std::move(opened.value());
        ASSERT_TRUE(store_->commit(fixture::batch()).ok());
    }
    void TearDown() override {
        store_.reset();
        backend_.reset();
    }

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<inventory::Store> store_;
};

} // namespace backends
