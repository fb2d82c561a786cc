/*
 * Keeps the stays, the readers' cursors and the site events still to be published in one SQLite
 * file, and answers queries about them. open sets up the connection, the schema and the prepared
 * statements, and hands out a store only when all of that has worked. commit then writes a batch
 * in one transaction through write, which turns tags and names into row ids with the help of
 * in-memory caches; a failed batch clears these, as they may name rows that were rolled back. The
 * queries bind a kept statement through Use, and those that return stays read their rows through
 * stays_of.
 */
#include "sqlite_store.h"

#include "stay_codes.h"
#include "store_error.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace inventory {

// sqlite3_close fails and leaves the connection open while a statement on it is not finalized, so
// the statement holders must be destroyed before db_.
void SqliteClose::operator()(sqlite3 *db) const { sqlite3_close(db); }
void SqliteFinalize::operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }

namespace {

// A writer's checkpoint, or another writer, holds the file this long at
// most before a call gives up.
constexpr int BUSY_TIMEOUT_MS = 5'000;

// The bits of names.kinds: what a name has been in the stays.
constexpr int ZONE = 1;
// A bit of its own beside ZONE, so that one name can be both: its kinds are then 3.
constexpr int READER = 2;

// A name is kept once (names), a tag once (tags); a stay refers to them.
// The R*Tree holds the closed stays only (an open one has no end, and a box
// that reached the end of time would cover every query): a point in time is
// found in it in O(log n) whatever the time. Its coordinates are 32-bit
// floats, rounded outwards, so it finds a few stays around the edges too;
// the query checks the exact times in stays. The open stays have small
// partial indexes of their own; retention walks the closed ones by end.
const char *const SCHEMA = R"sql(
CREATE TABLE names (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  kinds INTEGER NOT NULL);
CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  tid TEXT NOT NULL UNIQUE,
  epc TEXT NOT NULL,
  epc_arrived_ms INTEGER NOT NULL);
CREATE INDEX tags_by_tid ON tags (upper(tid));
CREATE INDEX tags_by_epc ON tags (upper(epc));
CREATE TABLE stays (
  id INTEGER PRIMARY KEY,
  tag INTEGER NOT NULL REFERENCES tags (id),
  arrived_ms INTEGER NOT NULL,
  left_ms INTEGER,
  zone INTEGER NOT NULL REFERENCES names (id),
  reader INTEGER NOT NULL REFERENCES names (id),
  epc TEXT NOT NULL,
  count INTEGER NOT NULL,
  rssi_max INTEGER NOT NULL,
  ending INTEGER NOT NULL,
  UNIQUE (tag, arrived_ms));
CREATE INDEX stays_open_by_zone ON stays (zone, arrived_ms) WHERE left_ms IS NULL;
CREATE INDEX stays_open_by_reader ON stays (reader, arrived_ms) WHERE left_ms IS NULL;
CREATE INDEX stays_closed_by_left ON stays (left_ms) WHERE left_ms IS NOT NULL;
CREATE VIRTUAL TABLE stays_span USING rtree (id, zone_lo, zone_hi, reader_lo, reader_hi, arrived, left);
CREATE TRIGGER stays_span_insert AFTER INSERT ON stays WHEN new.left_ms IS NOT NULL BEGIN
  INSERT INTO stays_span VALUES (new.id, new.zone, new.zone, new.reader, new.reader, new.arrived_ms, new.left_ms);
END;
CREATE TRIGGER stays_span_update AFTER UPDATE ON stays
WHEN old.left_ms IS NOT new.left_ms OR old.zone != new.zone OR old.reader != new.reader
  OR old.arrived_ms != new.arrived_ms BEGIN
  DELETE FROM stays_span WHERE id = old.id;
  INSERT INTO stays_span SELECT new.id, new.zone, new.zone, new.reader, new.reader, new.arrived_ms, new.left_ms
    WHERE new.left_ms IS NOT NULL;
END;
CREATE TRIGGER stays_span_delete AFTER DELETE ON stays WHEN old.left_ms IS NOT NULL BEGIN
  DELETE FROM stays_span WHERE id = old.id;
END;
CREATE TABLE cursors (
  reader TEXT NOT NULL,
  run TEXT NOT NULL,
  last_event INTEGER NOT NULL,
  missed INTEGER NOT NULL,
  PRIMARY KEY (reader, run)) WITHOUT ROWID;
)sql";

// Added after the first schema: made when missing by a writer, so that a
// store of the first schema is still one of this version.
const char *const EVENTS_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS site_events (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL);
)sql";

// The columns of a Stay, in the order read_stay reads them.
#define STAY_COLUMNS                                                                                              \
    "SELECT t.tid, s.epc, z.name, r.name, s.arrived_ms, s.left_ms, s.count, s.rssi_max, s.ending "               \
    "FROM stays s JOIN tags t ON t.id = s.tag JOIN names z ON z.id = s.zone JOIN names r ON r.id = s.reader "

// The same columns in the same order as STAY_COLUMNS, because the two are joined by UNION ALL and
// stays_of reads by position. Here the search starts from the R*Tree and goes to stays by id.
#define STAY_COLUMNS_OF_SPAN                                                                                      \
    "SELECT t.tid, s.epc, z.name, r.name, s.arrived_ms, s.left_ms, s.count, s.rssi_max, s.ending "               \
    "FROM stays_span p JOIN stays s ON s.id = p.id JOIN tags t ON t.id = s.tag JOIN names z ON z.id = s.zone "    \
    "JOIN names r ON r.id = s.reader "

// A NULL column gives an empty string. The length is asked for after the text, so it is the length
// in UTF-8, and a text with a NUL inside is kept whole.
std::string text_of(sqlite3_stmt *statement, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Binds and steps one statement, and resets it however the scope ends, so
// that no statement keeps a read transaction open.
class Use {
  public:
    // Borrows the statement, which must outlive this object. Two Uses of one statement must not
    // overlap: the end of the inner one would reset the rows the outer one is reading.
    explicit Use(const SqliteStatement &statement) : statement_(statement.get()) {}
    ~Use() {
        // The reset repeats the error of the last step, which the caller already has from step(),
        // so its result is dropped. The bindings are cleared as well because text() leaves
        // pointers to the caller's memory in the statement.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    // The text must outlive the step: it is not copied.
    Use &text(int index, std::string_view value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    Use &integer(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    Use &optional(int index, const std::optional<std::int64_t> &value) {
        if (value) {
            sqlite3_bind_int64(statement_, index, *value);
        } else {
            sqlite3_bind_null(statement_, index);
        }
        return *this;
    }
    Use &empty_blob(int index) {
        // A zero-length blob and not NULL: a comparison with NULL is never true, so the range
        // would find nothing.
        sqlite3_bind_zeroblob(statement_, index, 0);
        return *this;
    }
    int step() { return sqlite3_step(statement_); }
    sqlite3_stmt *get() const { return statement_; }

  private:
    sqlite3_stmt *statement_;
};

// Rolls back unless committed, so that every way out of a batch leaves the
// file as it was.
class Transaction {
  public:
    // Does not begin the transaction. Construct it after a BEGIN that succeeded, so that the
    // rollback has a transaction of its own to end.
    explicit Transaction(sqlite3 *db) : db_(db) {}
    ~Transaction() {
        if (!done_) {
            // SQLite may have rolled back by itself after some errors, such as a full disk. This
            // ROLLBACK then merely fails, which is why its result is not looked at.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    int commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        // A COMMIT that fails because the file is busy leaves the transaction open, so done_ must
        // stay false for the destructor to end it.
        done_ = rc == SQLITE_OK;
        return rc;
    }

  private:
    sqlite3 *db_;
    bool done_ = false;
};

// Changes ASCII letters and no others, like SQLite's built-in upper(), so that a bound made here
// compares correctly with the indexed upper(tid) and upper(epc).
std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

} // namespace

// The end, itself excluded, of the range of texts that begin with prefix: the last byte raised by
// one, after dropping trailing 0xff bytes, which cannot be raised. "E28" gives "E29". An empty
// prefix, or one of 0xff bytes alone, gives an empty string, which find_tags takes as a range
// without an end.
std::string prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) {
        end.pop_back();
    }
    if (!end.empty()) {
        end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    }
    return end;
}

common::Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string &path, Access access) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    if (auto set = store->setup(access); !set) {
        return set.error();
    }
    return store;
}

SqliteStore::~SqliteStore() = default;

// Reads the connection's last error, so call it before another call on that connection replaces
// it. A null db is possible when sqlite3_open_v2 could not allocate one.
common::Error SqliteStore::error(const char *what) const {
    sqlite3 *db = db_.get();
    std::string text = std::string("cannot ") + what + " the store " + path_ + ": " +
                       (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // Under an I/O error the system's errno may tell the cause. The mask below keeps the primary
    // code of an extended one: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR, so
    // such an error counts as no room through errno alone.
    const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (system != 0) {
        text += std::string(" (") + std::strerror(system) + ")";
    }
    // SQLITE_FULL, or an I/O error whose cause was no room.
    const bool full = db != nullptr && ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || system == ENOSPC ||
                                        system == EDQUOT);
    return full ? no_room_error(text) : common::Error{text};
}

common::Outcome SqliteStore::exec(const char *sql, const char *what) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return error(what);
    }
    return common::Ok{};
}

// The order matters. The version is checked before anything is written, so a store with a newer
// schema is left as it is; the tables are made before the statements are prepared, since SQLite
// looks up table names when it prepares.
common::Outcome SqliteStore::setup(Access access) {
    const int flags = access == Access::read_write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    // Owned before the result is looked at: sqlite3_open_v2 usually gives a connection even when
    // it fails, which has to be closed and from which error() takes its message.
    db_.reset(db);
    if (rc != SQLITE_OK) {
        return error("open");
    }
    sqlite3_extended_result_codes(db, 1);
    // Set before the first read, which can already meet a lock held by another connection.
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    int version = -1;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
            return error("read");
        }
        // Finalized at the end of this block, so that no read is left unfinished when the steps
        // below write and change the journal mode.
        const SqliteStatement statement(raw);
        if (sqlite3_step(raw) == SQLITE_ROW) {
            version = sqlite3_column_int(raw, 0);
        }
    }
    // Still -1 when the step gave no row. Without this check a failed read could pass for version
    // 0 and start a new schema.
    if (version < 0) {
        return error("read");
    }
    if (version > SCHEMA_VERSION) {
        return common::Error{"cannot use the store " + path_ + ": its schema version " + std::to_string(version) +
                             " is newer than this program's " + std::to_string(SCHEMA_VERSION) +
                             " (a newer tag-monitor-inventory wrote it)"};
    }
    // A file has version 0 until someone sets it. That is true of a new file and of another
    // program's database alike; create_schema tells them apart.
    if (version == 0) {
        if (access == Access::read_only) {
            return common::Error{"cannot use the store " + path_ + ": it holds no inventory yet"};
        }
        if (auto made = create_schema(); !made) {
            return made;
        }
    }
    // WAL: a commit appends to the log, readers (the questions) go on
    // reading while the service writes, and a crash of the process loses no
    // committed batch. NORMAL: a commit is written but not flushed, so that
    // an SD card is not worn by an fsync a batch; a power cut may lose the
    // last batches, never the file, and the cursors go back with their
    // stays, so nothing is counted twice.
    if (access == Access::read_write) {
        // The file itself remembers the WAL mode, so a read-only connection has no need to set it.
        // The synchronous setting below belongs to the connection and is made for both kinds of
        // access.
        if (auto wal = exec("PRAGMA journal_mode = WAL", "set up"); !wal) {
            return wal;
        }
    }
    if (auto sync = exec("PRAGMA synchronous = NORMAL", "set up"); !sync) {
        return sync;
    }
    if (access == Access::read_write) {
        if (auto events = exec(EVENTS_SCHEMA, "make the tables of"); !events) {
            return events;
        }
        // Prepared for a writer, which has just made sure of the table. A read-only connection may
        // face a store without it and prepares its one statement in unpublished_events when asked.
        const std::array<std::pair<SqliteStatement *, const char *>, 3> kept{{
            {&event_keep_, "INSERT INTO site_events (id, body) VALUES (?1, ?2) ON CONFLICT (id) DO NOTHING"},
            {&event_forget_, "DELETE FROM site_events WHERE id = ?1"},
            {&events_kept_, "SELECT id, body FROM site_events ORDER BY seq"},
        }};
        for (const auto &[statement, sql] : kept) {
            sqlite3_stmt *raw = nullptr;
            if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
                return error("prepare the queries of");
            }
            statement->reset(raw);
        }
    }
    return prepare_statements();
}

common::Outcome SqliteStore::create_schema() {
    // IMMEDIATE takes the write lock at once, so no other connection can add a table between the
    // count below and the CREATE statements.
    if (auto begin = exec("BEGIN IMMEDIATE", "write"); !begin) {
        return begin;
    }
    Transaction transaction(db_.get());
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM sqlite_schema", -1, &raw, nullptr) != SQLITE_OK) {
            return error("read");
        }
        const SqliteStatement tables(raw);
        if (sqlite3_step(raw) != SQLITE_ROW) {
            return error("read");
        }
        // Version 0 with something already in the schema means a file that is not ours. Returning
        // here, before SCHEMA runs, rolls the transaction back and leaves the file unchanged.
        if (sqlite3_column_int(raw, 0) != 0) {
            return common::Error{"cannot use the store " + path_ +
                                 ": an SQLite file with other tables, not an inventory"};
        }
    }
    if (auto made = exec(SCHEMA, "make the tables of"); !made) {
        return made;
    }
    const std::string version = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
    if (auto set = exec(version.c_str(), "write"); !set) {
        return set;
    }
    if (transaction.commit() != SQLITE_OK) {
        return error("write");
    }
    return common::Ok{};
}

common::Outcome SqliteStore::prepare_statements() {
    // The size must match the list: more entries do not compile, and fewer would leave null
    // pointers for the loop below. The text of each statement fixes the parameter numbers and
    // column positions that the methods below rely on, so change the two together.
    const std::array<std::pair<SqliteStatement *, const char *>, 21> statements{{
        {&stay_counted_, "UPDATE stays SET count = ?3, rssi_max = ?4 WHERE tag = ?1 AND arrived_ms = ?2"},
        {&name_select_, "SELECT id, kinds FROM names WHERE name = ?1"},
        {&name_insert_, "INSERT INTO names (name, kinds) VALUES (?1, ?2)"},
        {&name_kinds_, "UPDATE names SET kinds = kinds | ?2 WHERE id = ?1"},
        {&tag_select_, "SELECT id, epc, epc_arrived_ms FROM tags WHERE tid = ?1"},
        {&tag_insert_, "INSERT INTO tags (tid, epc, epc_arrived_ms) VALUES (?1, ?2, ?3)"},
        {&tag_update_, "UPDATE tags SET epc = ?2, epc_arrived_ms = ?3 WHERE id = ?1"},
        {&stay_upsert_,
         "INSERT INTO stays (tag, arrived_ms, left_ms, zone, reader, epc, count, rssi_max, ending) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (tag, arrived_ms) DO UPDATE SET "
         "left_ms = excluded.left_ms, zone = excluded.zone, reader = excluded.reader, epc = excluded.epc, "
         "count = excluded.count, rssi_max = excluded.rssi_max, ending = excluded.ending"},
        {&cursor_upsert_,
         "INSERT INTO cursors (reader, run, last_event, missed) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT (reader, run) DO UPDATE SET last_event = excluded.last_event, missed = excluded.missed"},
        {&open_stays_, STAY_COLUMNS "WHERE s.left_ms IS NULL ORDER BY s.arrived_ms, t.tid"},
        {&cursors_, "SELECT reader, run, last_event, missed FROM cursors ORDER BY reader, run"},
        // Every stay by its row's id; the page's last id apart.
        {&page_, STAY_COLUMNS "WHERE s.id > ?1 ORDER BY s.id LIMIT ?2"},
        {&page_end_, "SELECT max(id), count(*) FROM (SELECT id FROM stays WHERE id > ?1 ORDER BY id LIMIT ?2)"},
        // A prefix is a range of the upper-case text, never a pattern: the
        // user's '%', '_' or quote is a character like any other. ?2 is an
        // empty blob when the range has no end (blobs sort after texts).
        {&find_tags_, "SELECT tid, epc FROM tags WHERE upper(tid) >= ?1 AND upper(tid) < ?2 "
                      "UNION SELECT tid, epc FROM tags WHERE upper(epc) >= ?1 AND upper(epc) < ?2 "
                      "ORDER BY 1 LIMIT ?3"},
        {&latest_, STAY_COLUMNS "WHERE s.tag = (SELECT id FROM tags WHERE tid = ?1) "
                                "ORDER BY s.left_ms IS NOT NULL, s.arrived_ms DESC LIMIT 1"},
        {&history_, STAY_COLUMNS "WHERE s.tag = (SELECT id FROM tags WHERE tid = ?1) AND s.arrived_ms <= ?3 "
                                 "AND (s.left_ms IS NULL OR s.left_ms > ?2) ORDER BY s.arrived_ms"},
        {&at_zone_, STAY_COLUMNS "WHERE s.zone = ?1 AND s.left_ms IS NULL AND s.arrived_ms <= ?2 "
                                 "UNION ALL " STAY_COLUMNS_OF_SPAN
                                 "WHERE p.zone_lo <= ?1 AND p.zone_hi >= ?1 AND p.arrived <= ?2 AND p.left > ?2 "
                                 "AND s.arrived_ms <= ?2 AND s.left_ms > ?2 ORDER BY 5, 1"},
        {&at_reader_, STAY_COLUMNS "WHERE s.reader = ?1 AND s.left_ms IS NULL AND s.arrived_ms <= ?2 "
                                   "UNION ALL " STAY_COLUMNS_OF_SPAN
                                   "WHERE p.reader_lo <= ?1 AND p.reader_hi >= ?1 AND p.arrived <= ?2 "
                                   "AND p.left > ?2 AND s.arrived_ms <= ?2 AND s.left_ms > ?2 ORDER BY 5, 1"},
        {&zones_, "SELECT n.name, (SELECT count(*) FROM stays s WHERE s.zone = n.id AND s.left_ms IS NULL) "
                  "FROM names n WHERE n.kinds & ?1 ORDER BY n.name"},
        {&place_, "SELECT id, kinds FROM names WHERE name = ?1"},
        {&forget_, "DELETE FROM stays WHERE id IN (SELECT id FROM stays WHERE left_ms IS NOT NULL "
                   "AND left_ms < ?1 ORDER BY left_ms LIMIT ?2)"},
    }};
    for (const auto &[statement, sql] : statements) {
        sqlite3_stmt *raw = nullptr;
        // The flag tells SQLite that the statement will be kept for long and used often. A
        // read-only connection prepares the writing statements too; it is stepping one that would
        // fail.
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            return error("read");
        }
        statement->reset(raw);
    }
    return common::Ok{};
}

// Gets the id from the cache, else from the table, else from a new row, and adds the kind if the
// row lacks it: a name first written as a zone (1) and later as a reader (2) ends with kinds 3. It
// runs inside commit's transaction, so an id learnt here is good only if that commits.
common::Result<std::int64_t> SqliteStore::name_id(const std::string &name, int kind) {
    auto known = names_.find(name);
    if (known == names_.end()) {
        NameRow row;
        Use select(name_select_);
        select.text(1, name);
        const int rc = select.step();
        if (rc == SQLITE_ROW) {
            row.id = sqlite3_column_int64(select.get(), 0);
            row.kinds = sqlite3_column_int(select.get(), 1);
        } else if (rc != SQLITE_DONE) {
            return error("read");
        } else {
            Use insert(name_insert_);
            if (insert.text(1, name).integer(2, kind).step() != SQLITE_DONE) {
                return error("write");
            }
            row.id = sqlite3_last_insert_rowid(db_.get());
            row.kinds = kind;
        }
        known = names_.emplace(name, row).first;
    }
    // A row just inserted has the bit already and passes by. The cache is changed after the update
    // has succeeded, so it does not claim a bit that the table lacks.
    if ((known->second.kinds & kind) == 0) {
        Use update(name_kinds_);
        if (update.integer(1, known->second.id).integer(2, kind).step() != SQLITE_DONE) {
            return error("write");
        }
        known->second.kinds |= kind;
    }
    return known->second.id;
}

// The tag's row, its EPC the one of its latest stay.
common::Result<std::int64_t> SqliteStore::tag_id(const Stay &stay) {
    // Looks in the cache, then in the table, and inserts last, as name_id does. The cached EPC and
    // its stamp save an update for each further version of the same stay.
    auto known = tags_.find(stay.tid);
    if (known == tags_.end()) {
        TagRow row;
        Use select(tag_select_);
        select.text(1, stay.tid);
        const int rc = select.step();
        if (rc == SQLITE_ROW) {
            row.id = sqlite3_column_int64(select.get(), 0);
            row.epc = text_of(select.get(), 1);
            row.epc_arrived_ms = sqlite3_column_int64(select.get(), 2);
        } else if (rc != SQLITE_DONE) {
            return error("read");
        } else {
            Use insert(tag_insert_);
            if (insert.text(1, stay.tid).text(2, stay.epc).integer(3, stay.arrived_ms).step() != SQLITE_DONE) {
                return error("write");
            }
            row.id = sqlite3_last_insert_rowid(db_.get());
            row.epc = stay.epc;
            row.epc_arrived_ms = stay.arrived_ms;
        }
        known = tags_.emplace(stay.tid, std::move(row)).first;
    }
    TagRow &row = known->second;
    // An older stay must not bring back an old EPC. With epc_arrived_ms at 5000, a stay from 4000
    // changes nothing, one from 5000 counts if its EPC differs, as when the EPC is read later in
    // the same stay, and one from 6000 moves the stamp even with the same EPC.
    if (stay.arrived_ms >= row.epc_arrived_ms && (stay.epc != row.epc || stay.arrived_ms != row.epc_arrived_ms)) {
        Use update(tag_update_);
        if (update.integer(1, row.id).text(2, stay.epc).integer(3, stay.arrived_ms).step() != SQLITE_DONE) {
            return error("write");
        }
        row.epc = stay.epc;
        row.epc_arrived_ms = stay.arrived_ms;
    }
    return row.id;
}

// Needs an open transaction and returns at the first error, with some rows written and the caches
// already changed; commit undoes the first and clears the second.
common::Outcome SqliteStore::write(const Batch &batch) {
    for (const Stay &stay : batch.stays) {
        const auto tag = tag_id(stay);
        if (!tag) {
            return tag.error();
        }
        const auto zone = name_id(stay.zone, ZONE);
        if (!zone) {
            return zone.error();
        }
        const auto reader = name_id(stay.reader, READER);
        if (!reader) {
            return reader.error();
        }
        // Tag and arrival identify a stay, as UNIQUE (tag, arrived_ms) does in the table, so a
        // later version of a stay finds its own row.
        const auto key = std::make_pair(tag.value(), stay.arrived_ms);
        OpenRow row{zone.value(), reader.value(), stay.epc};
        // The short path for a stay that is still open, with the zone, reader and EPC last written
        // for it: the count and the strongest RSSI are what is left to change. No index covers
        // those two columns and the R*Tree trigger does not fire, so this costs much less than the
        // upsert.
        if (const auto open = open_rows_.find(key);
            open != open_rows_.end() && !stay.left_ms && open->second == row) {
            Use counted(stay_counted_);
            counted.integer(1, tag.value())
                .integer(2, stay.arrived_ms)
                .integer(3, static_cast<std::int64_t>(stay.count))
                .integer(4, stay.rssi_max);
            if (counted.step() != SQLITE_DONE) {
                return error("write");
            }
            // SQLite counts a matched row even when its values stay the same, so 0 means that the
            // table has no such row, although the cache knew one. The stay then goes on to the
            // upsert and is written whole.
            if (sqlite3_changes(db_.get()) == 1) {
                continue;
            }
        }
        // open_rows_ keeps open stays alone, so it does not grow with the history. It is changed
        // before the upsert has succeeded, which holds because a failure makes commit clear it.
        if (stay.left_ms) {
            open_rows_.erase(key);
        } else {
            open_rows_.insert_or_assign(key, std::move(row));
        }
        // Replaces everything but the key when the row exists. The triggers keep the R*Tree in
        // step: a left_ms that goes from NULL to a time adds the stay's box, and a change of zone
        // or reader in a closed stay replaces it.
        Use upsert(stay_upsert_);
        upsert.integer(1, tag.value())
            .integer(2, stay.arrived_ms)
            .optional(3, stay.left_ms)
            .integer(4, zone.value())
            .integer(5, reader.value())
            .text(6, stay.epc)
            .integer(7, static_cast<std::int64_t>(stay.count))
            .integer(8, stay.rssi_max)
            .integer(9, code_of(stay.end));
        if (upsert.step() != SQLITE_DONE) {
            return error("write");
        }
    }
    for (const KeptEvent &event : batch.events) {
        // An id that is already kept is passed over, so a replayed event keeps its first row and
        // its place in the order of seq.
        Use keep(event_keep_);
        if (keep.text(1, event.id).text(2, event.body).step() != SQLITE_DONE) {
            return error("write");
        }
    }
    // Comes after the inserts, so an id in both lists of one batch ends up deleted. Deleting an id
    // that is not there is no error.
    for (const std::string &id : batch.published) {
        Use forget(event_forget_);
        if (forget.text(1, id).step() != SQLITE_DONE) {
            return error("write");
        }
    }
    for (const Cursor &cursor : batch.cursors) {
        // In the same transaction as the stays: a cursor that got ahead of them would make a
        // replay skip events whose stays were never stored.
        Use upsert(cursor_upsert_);
        upsert.text(1, cursor.reader)
            .text(2, cursor.run)
            .integer(3, static_cast<std::int64_t>(cursor.last_event))
            .integer(4, static_cast<std::int64_t>(cursor.missed));
        if (upsert.step() != SQLITE_DONE) {
            return error("write");
        }
    }
    return common::Ok{};
}

common::Outcome SqliteStore::commit(const Batch &batch) {
    // Returns before BEGIN, so an empty batch neither takes the write lock nor waits for another
    // writer.
    if (batch.stays.empty() && batch.cursors.empty() && batch.events.empty() && batch.published.empty()) {
        return common::Ok{};
    }
    if (auto begin = exec("BEGIN IMMEDIATE", "write"); !begin) {
        return begin;
    }
    Transaction transaction(db_.get());
    auto written = write(batch);
    // A failed COMMIT is treated like a failed write. Its error is read here, before the rollback
    // in the destructor of transaction can replace it.
    if (written && transaction.commit() != SQLITE_OK) {
        written = error("write");
    }
    if (!written) {
        // The rows the caches learnt may have gone with the transaction.
        names_.clear();
        tags_.clear();
        open_rows_.clear();
    }
    return written;
}

// Steps a statement that is already bound to its end and reads the columns by position, in the
// order of STAY_COLUMNS. Resetting it is left to the caller's Use, which must live until this
// returns.
common::Result<std::vector<Stay>> SqliteStore::stays_of(sqlite3_stmt *statement, const char *what) {
    std::vector<Stay> stays;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Stay stay;
        stay.tid = text_of(statement, 0);
        stay.epc = text_of(statement, 1);
        stay.zone = text_of(statement, 2);
        stay.reader = text_of(statement, 3);
        stay.arrived_ms = sqlite3_column_int64(statement, 4);
        // NULL has to be told by the column's type: sqlite3_column_int64 gives 0 for it, and an
        // open stay would look like one that ended at time 0.
        if (sqlite3_column_type(statement, 5) != SQLITE_NULL) {
            stay.left_ms = sqlite3_column_int64(statement, 5);
        }
        stay.count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 6));
        stay.rssi_max = sqlite3_column_int(statement, 7);
        const auto end = end_of(sqlite3_column_int(statement, 8));
        // One unknown code fails the whole read, so that no stay goes out with a guessed ending.
        if (!end) {
            return common::Error{"cannot read the store " + path_ + ": a stay of " + stay.tid +
                                 " ends in an unknown way (" + std::to_string(sqlite3_column_int(statement, 8)) +
                                 ")"};
        }
        stay.end = *end;
        stays.push_back(std::move(stay));
    }
    // The loop stops on an error as well as at the end; SQLITE_DONE alone means that the list is
    // complete.
    if (rc != SQLITE_DONE) {
        return error(what);
    }
    return stays;
}

common::Result<std::vector<Stay>> SqliteStore::open_stays() {
    const Use use(open_stays_);
    return stays_of(use.get(), "read");
}

// Pages by row id: each page begins after the last id of the one before, so earlier rows are not
// walked again and deleting them shifts nothing. The first page starts after 0, since SQLite
// numbers its rows from 1.
common::Result<StayPage> SqliteStore::stays_page(const std::optional<StayPosition> &after, std::size_t limit) {
    const std::int64_t from = after ? after->first : 0;
    StayPage page;
    {
        Use use(page_);
        use.integer(1, from).integer(2, static_cast<std::int64_t>(limit));
        auto stays = stays_of(use.get(), "read");
        if (!stays) {
            return stays.error();
        }
        page.stays = std::move(stays.value());
    }
    // A page below the limit is the last. A full one may be the last too: with 200 stays and a
    // limit of 100, the second page still names a next, and the third comes back empty.
    if (page.stays.size() == limit) {
        // Runs over the same range again for its greatest id, because a Stay does not carry its
        // row's id.
        Use use(page_end_);
        use.integer(1, from).integer(2, static_cast<std::int64_t>(limit));
        if (use.step() != SQLITE_ROW) {
            return error("read");
        }
        page.next = StayPosition{sqlite3_column_int64(use.get(), 0), 0};
    }
    return page;
}

common::Result<std::vector<Cursor>> SqliteStore::cursors() {
    Use use(cursors_);
    std::vector<Cursor> cursors;
    int rc = SQLITE_ROW;
    while ((rc = use.step()) == SQLITE_ROW) {
        Cursor cursor;
        cursor.reader = text_of(use.get(), 0);
        cursor.run = text_of(use.get(), 1);
        // SQLite's integers are signed. The cast in write and this one back undo each other, so
        // the full unsigned range survives.
        cursor.last_event = static_cast<std::uint64_t>(sqlite3_column_int64(use.get(), 2));
        cursor.missed = static_cast<std::uint64_t>(sqlite3_column_int64(use.get(), 3));
        cursors.push_back(std::move(cursor));
    }
    if (rc != SQLITE_DONE) {
        return error("read");
    }
    return cursors;
}

common::Result<std::vector<KeptEvent>> SqliteStore::unpublished_events() {
    // A writer has this statement from setup, and a reader keeps it once it is prepared below, so
    // the look for the table is not repeated after that.
    if (!events_kept_) {
        // A reader (a copy's source): the table, unless the store is of the
        // schema before it, which kept none.
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'site_events'",
                               -1, &raw, nullptr) != SQLITE_OK) {
            return error("read");
        }
        const SqliteStatement look(raw);
        if (sqlite3_step(look.get()) != SQLITE_ROW) {
            return error("read");
        }
        // A store without the table has no events, which is not an error. events_kept_ stays
        // unset, so the next call looks again.
        if (sqlite3_column_int(look.get(), 0) == 0) {
            return std::vector<KeptEvent>{};
        }
        raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "SELECT id, body FROM site_events ORDER BY seq", -1, &raw, nullptr) !=
            SQLITE_OK) {
            return error("read");
        }
        events_kept_.reset(raw);
    }
    Use use(events_kept_);
    std::vector<KeptEvent> events;
    int rc = SQLITE_ROW;
    while ((rc = use.step()) == SQLITE_ROW) {
        events.push_back(KeptEvent{text_of(use.get(), 0), text_of(use.get(), 1)});
    }
    if (rc != SQLITE_DONE) {
        return error("read");
    }
    return events;
}

// Compares in upper case on both sides, so "e28" finds "E2801" through the range from "E28" up to
// but not including "E29", in TIDs and EPCs alike. UNION drops doubles, so a tag that matches by
// both comes once, and the limit applies to the joined list.
common::Result<std::vector<Tag>> SqliteStore::find_tags(std::string_view prefix, std::size_t limit) {
    const std::string low = upper_ascii(prefix);
    const std::string high = prefix_end(low);
    Use use(find_tags_);
    use.text(1, low);
    if (high.empty()) {
        use.empty_blob(2);
    } else {
        use.text(2, high);
    }
    use.integer(3, static_cast<std::int64_t>(limit));
    std::vector<Tag> tags;
    int rc = SQLITE_ROW;
    while ((rc = use.step()) == SQLITE_ROW) {
        tags.push_back(Tag{text_of(use.get(), 0), text_of(use.get(), 1)});
    }
    if (rc != SQLITE_DONE) {
        return error("read");
    }
    return tags;
}

// The statement sorts an open stay before the closed ones, and then the latest arrival first: an
// open stay from 1000 wins over a closed one that arrived at 2000.
common::Result<std::optional<Stay>> SqliteStore::latest_stay(const std::string &tid) {
    Use use(latest_);
    use.text(1, tid);
    auto stays = stays_of(use.get(), "read");
    if (!stays) {
        return stays.error();
    }
    // No row means that the tag is unknown or that none of its stays is left; both give an empty
    // optional and not an error.
    if (stays.value().empty()) {
        return std::optional<Stay>();
    }
    return std::optional<Stay>(std::move(stays.value().front()));
}

// Takes the stays that overlap the range, in order of arrival: arrived by until_ms, and still open
// or left after since_ms. For 1000 to 2000, a stay that left at 1000 is out and one that arrived
// at 2000 is in.
common::Result<std::vector<Stay>> SqliteStore::history(const std::string &tid, std::int64_t since_ms,
                                                       std::int64_t until_ms) {
    Use use(history_);
    use.text(1, tid).integer(2, since_ms).integer(3, until_ms);
    return stays_of(use.get(), "read");
}

common::Result<std::vector<Stay>> SqliteStore::at(const Place &place, std::int64_t time_ms) {
    std::int64_t id = 0;
    {
        Use find(place_);
        find.text(1, place.name);
        const int rc = find.step();
        // A name that was never stored gives an empty list here, the same as a place with nobody
        // there. A caller that must tell the two apart asks find_place first.
        if (rc == SQLITE_DONE) {
            return std::vector<Stay>();
        }
        if (rc != SQLITE_ROW) {
            return error("read");
        }
        id = sqlite3_column_int64(find.get(), 0);
    }
    // Each statement joins the open stays, found by their partial index, with the closed ones,
    // found in the R*Tree. The arrival is included and the end is not: a stay from 1000 to 2000 is
    // there at 1000 and at 1999, but no longer at 2000.
    Use use(place.kind == Place::Kind::zone ? at_zone_ : at_reader_);
    use.integer(1, id).integer(2, time_ms);
    return stays_of(use.get(), "read");
}

common::Result<std::vector<ZoneCount>> SqliteStore::zones() {
    Use use(zones_);
    // Tests the bit, so names with kinds 1 or 3 are listed and those with 2 are not. Forgetting
    // stays does not delete names, so a zone stays in the list with a count of 0.
    use.integer(1, ZONE);
    std::vector<ZoneCount> zones;
    int rc = SQLITE_ROW;
    while ((rc = use.step()) == SQLITE_ROW) {
        zones.push_back(ZoneCount{text_of(use.get(), 0), static_cast<std::uint64_t>(sqlite3_column_int64(use.get(), 1))});
    }
    if (rc != SQLITE_DONE) {
        return error("read");
    }
    return zones;
}

common::Result<std::optional<Place>> SqliteStore::find_place(const std::string &name) {
    Use use(place_);
    use.text(1, name);
    const int rc = use.step();
    if (rc == SQLITE_DONE) {
        return std::optional<Place>();
    }
    if (rc != SQLITE_ROW) {
        return error("read");
    }
    const int kinds = sqlite3_column_int(use.get(), 1);
    // Zone comes first, so a name that has been both, with kinds 3, is answered as a zone and its
    // stays as a reader are not reached through this call.
    if ((kinds & ZONE) != 0) {
        return std::optional<Place>(Place{Place::Kind::zone, name});
    }
    if ((kinds & READER) != 0) {
        return std::optional<Place>(Place{Place::Kind::reader, name});
    }
    return std::optional<Place>();
}

// One statement, so one transaction of its own: the R*Tree rows go with
// their stays (the trigger). An open stay has no end, so is never taken.
common::Result<std::uint64_t> SqliteStore::forget_before(std::int64_t before_ms, std::size_t batch) {
    // Deletes at most batch stays, earliest end first, which bounds how long one call holds the
    // write lock. A stay that left exactly at before_ms is kept. A result below batch tells the
    // caller that nothing older is left.
    Use use(forget_);
    use.integer(1, before_ms).integer(2, static_cast<std::int64_t>(batch));
    if (use.step() != SQLITE_DONE) {
        return error("write");
    }
    // Rows deleted by a trigger are not in this count, so it is the number of stays alone.
    return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
}

} // namespace inventory
