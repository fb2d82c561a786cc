/*
 * Opens a fresh WAL database with one table, inserts batches of stays through a statement prepared
 * once, and times each batch on the process's CPU clock. The table must exist before the insert is
 * prepared, because SQLite checks the statement against the schema. Later insert() calls append to
 * the same table until the destructor closes and deletes the file.
 */
#include "bare_insert.h"

#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <utility>

namespace bench {

namespace {

void remove_files(const std::string &path) {
    // A file that is already absent, or cannot be removed, is passed over.
    std::error_code ignored;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix, ignored);
    }
}

} // namespace

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

BareInsert::BareInsert(std::string path) : path_(std::move(path)) {
    remove_files(path_);
    sqlite3_open(path_.c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE stays (tid TEXT, epc TEXT, "
                 "zone TEXT, reader TEXT, arrived_ms INTEGER, left_ms INTEGER, count INTEGER, rssi_max INTEGER, "
                 "ending INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO stays VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert_, nullptr);
}

BareInsert::~BareInsert() {
    // Finalize first: sqlite3_close refuses to close a connection that still has statements.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    remove_files(path_);
}

double BareInsert::insert(const std::vector<inventory::Stay> &rows) {
    const double before = process_cpu_seconds();
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (const inventory::Stay &s : rows) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying; rows outlives the step that
        // reads it.
        sqlite3_bind_text(insert_, 1, s.tid.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 2, s.epc.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, s.zone.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 4, s.reader.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 5, s.arrived_ms);
        // Bindings survive a reset, so without the explicit null a stay would inherit the previous
        // row's left_ms.
        if (s.left_ms) {
            sqlite3_bind_int64(insert_, 6, *s.left_ms);
        } else {
            sqlite3_bind_null(insert_, 6);
        }
        sqlite3_bind_int64(insert_, 7, static_cast<sqlite3_int64>(s.count));
        sqlite3_bind_int(insert_, 8, s.rssi_max);
        sqlite3_bind_int(insert_, 9, static_cast<int>(s.end));
        sqlite3_step(insert_);
        sqlite3_reset(insert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return process_cpu_seconds() - before;
}

} // namespace bench
