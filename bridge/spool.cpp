#include "spool.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bridge {

namespace {

// Marks the file as ours; a file with another mark is not read as a spool.
// 1: the released table; 2: with the index the bound searches by.
constexpr int SCHEMA_VERSION = 2;
constexpr int BUSY_TIMEOUT_MS = 1'000;
constexpr int DROP_BATCH = 256;
constexpr std::uint64_t MIN_FREE_MARGIN = 256 * 1024;
constexpr std::uint64_t MAX_FREE_MARGIN = 64 * 1024 * 1024;

const char *const TABLE = "CREATE TABLE messages ("
                          " pos INTEGER PRIMARY KEY,"
                          " topic TEXT NOT NULL,"
                          " payload BLOB NOT NULL,"
                          " qos INTEGER NOT NULL,"
                          " droppable INTEGER NOT NULL)";
// Holds the rowid (pos) after droppable, in order: the oldest of a kind is
// found in O(log n) however many of the other kind lead the spool.
const char *const INDEX = "CREATE INDEX messages_by_kind ON messages (droppable)";

bool unreadable(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// No room on the disk (or in the quota): the file is fine, and is written
// once there is room.
bool no_room(sqlite3 *db) {
    if (db == nullptr) {
        return false;
    }
    const int system = sqlite3_system_errno(db);
    return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || system == ENOSPC || system == EDQUOT;
}

struct Space {
    std::uint64_t available = 0; // to a process without privileges
    std::uint64_t total = 0;
};

// The filesystem of the file at path.
std::optional<Space> space_of(const std::string &path) {
    struct statvfs fs {};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (statvfs(dir.c_str(), &fs) != 0) {
        return std::nullopt;
    }
    return Space{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                 static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize};
}

} // namespace

const char *const OLDEST_OF_KIND_SQL =
    "SELECT pos, length(topic) + length(payload) FROM messages WHERE droppable = ? ORDER BY pos LIMIT ?";

std::uint64_t free_margin_of(std::uint64_t total) {
    return std::clamp<std::uint64_t>(total / 100, MIN_FREE_MARGIN, MAX_FREE_MARGIN);
}

std::string spool_path(const std::string &dir, const std::string &reader_name) {
    return dir + "/" + reader_name + ".spool";
}

Spool::Opened open_spool(const std::string &dir, const std::string &reader_name, std::uint64_t max_bytes) {
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            Spool::Opened failed;
            failed.message = "cannot make the spool directory " + part + ": " + std::strerror(errno);
            return failed;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return Spool::open(spool_path(dir, reader_name), max_bytes);
}

std::string default_spool_dir(const char *state_directory, const char *xdg_state_home, const char *home) {
    if (state_directory != nullptr && *state_directory != '\0') {
        // systemd joins several directories with ':'; ours is the first.
        const std::string dirs(state_directory);
        return dirs.substr(0, dirs.find(':'));
    }
    if (xdg_state_home != nullptr && *xdg_state_home == '/') {
        return std::string(xdg_state_home) + "/tag-monitor-mqtt";
    }
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/tag-monitor-mqtt";
}

Spool::Opened Spool::open(const std::string &path, std::uint64_t max_bytes) {
    Opened opened;
    std::unique_ptr<Spool> spool(new Spool(path, max_bytes));
    if (spool->setup()) {
        opened.spool = std::move(spool);
        opened.result = SpoolOpen::ok;
        return opened;
    }
    const bool bad_file = spool->db_ != nullptr && unreadable(sqlite3_extended_errcode(spool->db_));
    const bool foreign = spool->error_.rfind("not a spool", 0) == 0;
    if (!bad_file && !foreign) {
        opened.message = "cannot use the spool " + path + ": " + spool->error_;
        return opened;
    }
    const std::string why = spool->error_;
    spool.reset(); // closes the file before it moves
    const std::string aside = path + ".bad";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        opened.message = "cannot use the spool " + path + " (" + why + ") nor move it aside: " + std::strerror(errno);
        return opened;
    }
    // The write-ahead log belongs to the bad file.
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    spool.reset(new Spool(path, max_bytes));
    if (!spool->setup()) {
        opened.message = "cannot use the spool " + path + ": " + spool->error_;
        return opened;
    }
    opened.spool = std::move(spool);
    opened.result = SpoolOpen::moved_aside;
    opened.message = "the spool " + path + " was not readable (" + why + "); moved it to " + aside +
                     " and started an empty one";
    return opened;
}

Spool::~Spool() {
    for (sqlite3_stmt *statement : {insert_, remove_, select_, oldest_, drop_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

bool Spool::fail(const char *what) {
    error_ = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
}

bool Spool::exec(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail(sql);
}

bool Spool::prepare(const char *sql, sqlite3_stmt **statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK ||
           fail("prepare");
}

// WAL: a commit appends to the log without rewriting the file, and a crash
// of the process loses no committed transaction. synchronous=NORMAL: a
// commit is written, not flushed; the caller asks for a flush (FULL) once a
// second, so that an SD card sees at most one fsync a second.
bool Spool::setup() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        return fail("open");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    // Another process keeps a spool open: two bridges must not share one.
    // Set before the first read, it also keeps the log's index in memory:
    // no -shm file, which a full disk refuses to make.
    if (!exec("PRAGMA locking_mode = EXCLUSIVE")) {
        return false;
    }
    sqlite3_stmt *version = nullptr;
    if (!prepare("PRAGMA user_version", &version)) {
        return false;
    }
    version_ = -1;
    if (sqlite3_step(version) == SQLITE_ROW) {
        version_ = sqlite3_column_int(version, 0);
    }
    sqlite3_finalize(version);
    if (version_ < 0) {
        return fail("read");
    }
    if (version_ == 0) {
        sqlite3_stmt *tables = nullptr;
        if (!prepare("SELECT count(*) FROM sqlite_schema", &tables)) {
            return false;
        }
        const int step = sqlite3_step(tables);
        const int n = step == SQLITE_ROW ? sqlite3_column_int(tables, 0) : -1;
        sqlite3_finalize(tables);
        if (n < 0) {
            return fail("read");
        }
        if (n > 0) {
            error_ = "not a spool: an SQLite file with other tables";
            return false;
        }
    } else if (version_ > SCHEMA_VERSION) {
        error_ = "not a spool: user_version " + std::to_string(version_);
        return false;
    }
    if (!exec("PRAGMA synchronous = NORMAL")) {
        return false;
    }
    // Without room an empty file stays empty and an old one unindexed until
    // a commit finds room: what it holds is read all the same.
    if (!upgrade() && !no_room(db_)) {
        return false;
    }
    error_.clear();
    return version_ == 0 || prepare_statements();
}

// Makes the file the current schema's, in one transaction: the table and
// its index in an empty file, the index in a file of the released version.
bool Spool::upgrade() {
    if (version_ == SCHEMA_VERSION) {
        return true;
    }
    if (version_ == 0 && !exec("PRAGMA journal_mode = WAL")) {
        return false;
    }
    if (!exec("BEGIN IMMEDIATE")) {
        return false;
    }
    const std::string sql = std::string(version_ == 0 ? std::string(TABLE) + ";" : "") + INDEX +
                            "; PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";";
    if (!exec(sql.c_str()) || !exec("COMMIT")) {
        const std::string why = error_;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        error_ = why;
        return false;
    }
    version_ = SCHEMA_VERSION;
    return true;
}

bool Spool::prepare_statements() {
    if (insert_ != nullptr) {
        return true;
    }
    if (!prepare("INSERT INTO messages (pos, topic, payload, qos, droppable) VALUES (?, ?, ?, ?, ?)", &insert_) ||
        !prepare("DELETE FROM messages WHERE pos = ? RETURNING length(topic) + length(payload)", &remove_) ||
        !prepare("SELECT pos, topic, payload, qos, droppable FROM messages WHERE pos > ? ORDER BY pos LIMIT ?",
                 &select_) ||
        !prepare(OLDEST_OF_KIND_SQL, &oldest_) || !prepare("DELETE FROM messages WHERE pos = ?", &drop_)) {
        return false;
    }
    sqlite3_stmt *totals = nullptr;
    if (!prepare("SELECT count(*), coalesce(sum(length(topic) + length(payload)), 0), coalesce(max(pos), 0) "
                 "FROM messages",
                 &totals)) {
        return false;
    }
    const bool got = sqlite3_step(totals) == SQLITE_ROW;
    if (got) {
        count_ = static_cast<std::uint64_t>(sqlite3_column_int64(totals, 0));
        bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(totals, 1));
        next_pos_ = std::max(next_pos_, static_cast<std::uint64_t>(sqlite3_column_int64(totals, 2)) + 1);
    }
    sqlite3_finalize(totals);
    return got || fail("read");
}

std::uint64_t Spool::free_margin() const {
    const auto space = space_of(path_);
    return free_margin_of(space ? space->total : 0);
}

bool Spool::has_room() const {
    const auto space = space_of(path_);
    return !space || space->available > free_margin_of(space->total); // nothing known: a write says
}

bool Spool::set_synchronous(bool full) {
    if (full == full_sync_) {
        return true;
    }
    full_sync_ = full;
    return exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
}

bool Spool::commit(const std::vector<SpooledMessage> &store, const std::vector<std::uint64_t> &forget, bool sync) {
    if (store.empty() && forget.empty()) {
        return !sync || this->sync();
    }
    // The index of an old file, when there is room for it (the bound works
    // without, slowly).
    if ((version_ == 0 || (version_ < SCHEMA_VERSION && !store.empty() && has_room())) && !upgrade() &&
        version_ == 0) {
        return false;
    }
    if (!prepare_statements()) {
        return false;
    }
    if (!set_synchronous(sync) || !exec("BEGIN IMMEDIATE")) {
        return false;
    }
    const std::uint64_t count_before = count_;
    const std::uint64_t bytes_before = bytes_;
    const std::uint64_t dropped_before = dropped_;
    const std::uint64_t next_before = next_pos_;
    const auto rollback = [&](const char *what) {
        fail(what);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        count_ = count_before;
        bytes_ = bytes_before;
        dropped_ = dropped_before;
        next_pos_ = next_before;
        return false;
    };
    std::uint64_t count = count_;
    std::uint64_t bytes = bytes_;
    for (const SpooledMessage &m : store) {
        sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.pos));
        sqlite3_bind_text(insert_, 2, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 3, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
        sqlite3_bind_int(insert_, 4, m.qos);
        sqlite3_bind_int(insert_, 5, m.droppable ? 1 : 0);
        const int rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        if (rc != SQLITE_DONE) {
            return rollback("insert");
        }
        ++count;
        bytes += m.topic.size() + m.payload.size();
        if (m.pos >= next_pos_) {
            next_pos_ = m.pos + 1;
        }
    }
    for (const std::uint64_t pos : forget) {
        sqlite3_bind_int64(remove_, 1, static_cast<sqlite3_int64>(pos));
        int rc = sqlite3_step(remove_);
        if (rc == SQLITE_ROW) { // dropped for the bound meanwhile: no row
            --count;
            bytes -= static_cast<std::uint64_t>(sqlite3_column_int64(remove_, 0));
            rc = sqlite3_step(remove_);
        }
        sqlite3_reset(remove_);
        if (rc != SQLITE_DONE) {
            return rollback("delete");
        }
    }
    count_ = count;
    bytes_ = bytes;
    if (!enforce_bound()) {
        return rollback("drop");
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return rollback("commit");
    }
    return true;
}

// The oldest sightings and frame lines first; events only when nothing else
// is left.
bool Spool::enforce_bound() {
    for (int droppable = 1; droppable >= 0 && bytes_ > max_bytes_; --droppable) {
        while (bytes_ > max_bytes_) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> victims;
            sqlite3_bind_int(oldest_, 1, droppable);
            sqlite3_bind_int(oldest_, 2, DROP_BATCH);
            std::uint64_t freed = 0;
            int rc = SQLITE_ROW;
            while (bytes_ - freed > max_bytes_ && (rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
                const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(oldest_, 1));
                victims.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(oldest_, 0)), size);
                freed += size;
            }
            bound_work_ += static_cast<std::uint64_t>(sqlite3_stmt_status(oldest_, SQLITE_STMTSTATUS_VM_STEP, 1));
            sqlite3_reset(oldest_);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                return false;
            }
            if (victims.empty()) {
                break;
            }
            for (const auto &[pos, size] : victims) {
                sqlite3_bind_int64(drop_, 1, static_cast<sqlite3_int64>(pos));
                rc = sqlite3_step(drop_);
                bound_work_ += static_cast<std::uint64_t>(sqlite3_stmt_status(drop_, SQLITE_STMTSTATUS_VM_STEP, 1));
                sqlite3_reset(drop_);
                if (rc != SQLITE_DONE) {
                    return false;
                }
                bytes_ -= size;
                --count_;
                ++dropped_;
            }
        }
    }
    return true;
}

bool Spool::sync() {
    // A checkpoint flushes the log before it copies it into the file.
    // Without room for the file to grow the copy fails, after the flush:
    // the log holds the messages, durable, until there is room.
    return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK ||
           no_room(db_) || fail("checkpoint");
}

std::optional<std::vector<SpooledMessage>> Spool::read(std::uint64_t after, std::size_t limit) {
    std::vector<SpooledMessage> messages;
    if (select_ == nullptr) { // no table yet: nothing written
        return messages;
    }
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(limit));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        SpooledMessage m;
        m.pos = static_cast<std::uint64_t>(sqlite3_column_int64(select_, 0));
        const auto *topic = reinterpret_cast<const char *>(sqlite3_column_text(select_, 1));
        m.topic.assign(topic != nullptr ? topic : "", static_cast<std::size_t>(sqlite3_column_bytes(select_, 1)));
        const auto *payload = static_cast<const char *>(sqlite3_column_blob(select_, 2));
        m.payload.assign(payload != nullptr ? payload : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(select_, 2)));
        m.qos = sqlite3_column_int(select_, 3);
        m.droppable = sqlite3_column_int(select_, 4) != 0;
        messages.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) {
        fail("read");
        sqlite3_reset(select_);
        return std::nullopt;
    }
    sqlite3_reset(select_);
    return messages;
}

} // namespace bridge
