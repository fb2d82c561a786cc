// The stays in an SQLite file: the store of one box's inventory. One row per
// stay, the cursors beside them, written in one transaction per batch, so
// that a crash leaves the stays and the cursors that brought them in step.
// Read by the command line's questions while the service writes (WAL).
#pragma once

#include "store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace inventory {

struct SqliteClose {
    void operator()(sqlite3 *db) const;
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt *statement) const;
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

class SqliteStore final : public Store {
  public:
    // The schema this program writes; a file of a newer one is refused.
    static constexpr int SCHEMA_VERSION = 1;

    using Access = inventory::Access; // read_only: the file must be there

    // Opens (or makes) the store at path. The error names the path and the
    // cause; a disk without room is told by is_no_room (store_error.h).
    static common::Result<std::unique_ptr<SqliteStore>> open(const std::string &path,
                                                             Access access = Access::read_write);

    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    common::Outcome commit(const Batch &batch) override;
    common::Result<std::vector<Stay>> open_stays() override;
    common::Result<std::vector<Cursor>> cursors() override;
    common::Result<std::vector<KeptEvent>> unpublished_events() override;
    common::Result<std::vector<Tag>> find_tags(std::string_view prefix, std::size_t limit) override;
    common::Result<std::optional<Stay>> latest_stay(const std::string &tid) override;
    common::Result<std::vector<Stay>> history(const std::string &tid, std::int64_t since_ms,
                                              std::int64_t until_ms) override;
    common::Result<std::vector<Stay>> at(const Place &place, std::int64_t time_ms) override;
    common::Result<std::vector<ZoneCount>> zones() override;
    common::Result<std::optional<Place>> find_place(const std::string &name) override;
    common::Result<StayPage> stays_page(const std::optional<StayPosition> &after, std::size_t limit) override;
    common::Result<std::uint64_t> forget_before(std::int64_t before_ms, std::size_t batch) override;

    const std::string &path() const { return path_; }

  private:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}
    common::Outcome setup(Access access);
    common::Outcome create_schema();
    common::Outcome prepare_statements();
    common::Outcome exec(const char *sql, const char *what);
    common::Error error(const char *what) const;
    common::Result<std::vector<Stay>> stays_of(sqlite3_stmt *statement, const char *what);
    common::Outcome write(const Batch &batch);
    common::Result<std::int64_t> name_id(const std::string &name, int kind);
    common::Result<std::int64_t> tag_id(const Stay &stay);

    // What the writes have learnt of names and tags, so that a batch asks
    // the file only for new ones; forgotten with a transaction that fails.
    struct NameRow {
        std::int64_t id = 0;
        int kinds = 0;
    };
    struct TagRow {
        std::int64_t id = 0;
        std::string epc;
        std::int64_t epc_arrived_ms = 0;
    };

    std::string path_;
    std::unique_ptr<sqlite3, SqliteClose> db_;
    SqliteStatement name_select_, name_insert_, name_kinds_;
    SqliteStatement tag_select_, tag_insert_, tag_update_;
    SqliteStatement stay_upsert_, cursor_upsert_;
    SqliteStatement open_stays_, cursors_, find_tags_, latest_, history_, at_zone_, at_reader_;
    SqliteStatement zones_, place_, forget_, page_, page_end_;
    std::unordered_map<std::string, NameRow> names_;
    std::unordered_map<std::string, TagRow> tags_;
    // The open stays as last written (by tag id and arrival): a stay that
    // comes again with the same place and EPC changed its count and
    // strongest RSSI only, which a narrow UPDATE writes without touching
    // the indexes of place and end, as the whole-row upsert does.
    struct OpenRow {
        std::int64_t zone = 0;
        std::int64_t reader = 0;
        std::string epc;
        bool operator==(const OpenRow &) const = default;
    };
    struct OpenKeyHash {
        std::size_t operator()(const std::pair<std::int64_t, std::int64_t> &key) const {
            return std::hash<std::int64_t>{}(key.first) ^ (std::hash<std::int64_t>{}(key.second) * 0x9e3779b97f4a7c15U);
        }
    };
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, OpenRow, OpenKeyHash> open_rows_;
    SqliteStatement stay_counted_;
    // The kept site events: prepared for a writer only (a store made before
    // them has their table once a writer opened it).
    SqliteStatement event_keep_, event_forget_, events_kept_;
};

// The upper bound of the texts that start with prefix: the prefix with its
// last byte raised (bytes of 0xff dropped first); empty when there is none.
std::string prefix_end(std::string_view prefix);

} // namespace inventory
