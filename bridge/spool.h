// Messages waiting for the broker, kept on disk so that a stop, a crash or a
// broker outage does not lose them: an SQLite file in WAL mode, bounded by
// the bytes of the messages it holds. Beyond the bound the oldest sightings
// and frame lines go first, then the oldest events. A full disk costs it
// nothing it holds: a write that fails changes nothing, and a file on a full
// disk is still opened and read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

// One message as it goes to the broker: stored as built, so that a message
// sent after a restart keeps its run, seq and times.
struct SpooledMessage {
    std::uint64_t pos = 0; // the order of sending, across runs
    std::string topic;
    std::string payload;
    int qos = 1;
    bool droppable = true; // a sighting or a frame line, not an event
};

enum class SpoolOpen { ok, moved_aside, failed };

class Spool {
  public:
    struct Opened {
        std::unique_ptr<Spool> spool; // null when failed
        SpoolOpen result = SpoolOpen::failed;
        std::string message; // one line: why it failed, or where the bad file went
    };
    // Opens or creates the file. A file that is not a usable SQLite spool is
    // moved aside (FILE.bad) and a fresh one started; a file that cannot be
    // created or read fails. A file that cannot be written for want of room
    // opens: it is read, and written once there is room.
    static Opened open(const std::string &path, std::uint64_t max_bytes);

    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
    ~Spool();

    // The next pos to give a message: after every message stored before.
    std::uint64_t next_pos() const { return next_pos_; }

    // Stores the messages and forgets the acknowledged ones in one
    // transaction, then drops the oldest droppable ones beyond the bound.
    // sync: make the file durable (fsync) with this commit. Returns false,
    // with error() set, when the file cannot be written.
    bool commit(const std::vector<SpooledMessage> &store, const std::vector<std::uint64_t> &forget,
                bool sync);
    // Makes what earlier commits wrote durable.
    bool sync();
    // Up to limit messages with pos greater than after, in order; none,
    // with error() set, when the file cannot be read.
    std::optional<std::vector<SpooledMessage>> read(std::uint64_t after, std::size_t limit);
    // Whether the filesystem keeps more than free_margin() bytes free: the
    // spool takes new messages only then, so that it never fills the disk.
    bool has_room() const;
    std::uint64_t free_margin() const;
    // The virtual machine steps the bound has taken so far: its work, which
    // grows with the rows it drops and not with the rows it keeps.
    std::uint64_t bound_work() const { return bound_work_; }

    std::uint64_t count() const { return count_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t dropped() const { return dropped_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

  private:
    Spool(std::string path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
    bool setup();
    bool upgrade();
    bool prepare_statements();
    bool exec(const char *sql);
    bool prepare(const char *sql, sqlite3_stmt **statement);
    bool fail(const char *what);
    bool set_synchronous(bool full);
    bool enforce_bound();

    std::string path_;
    std::uint64_t max_bytes_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *remove_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
    sqlite3_stmt *oldest_ = nullptr;
    sqlite3_stmt *drop_ = nullptr;
    std::uint64_t next_pos_ = 1;
    std::uint64_t count_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t bound_work_ = 0;
    int version_ = 0; // the file's schema: 0 while the disk had no room to make one
    bool full_sync_ = false;
    std::string error_;
};

// The spool's file for a reader: DIR/NAME.spool.
std::string spool_path(const std::string &dir, const std::string &reader_name);

// Makes the directory as mkdir -p would (for its owner only: the messages
// may tell what a site keeps) and opens the reader's spool in it.
Spool::Opened open_spool(const std::string &dir, const std::string &reader_name, std::uint64_t max_bytes);

// Where the spool lives unless --spool-dir says: $STATE_DIRECTORY when
// systemd sets it, else ${XDG_STATE_HOME:-$HOME/.local/state}/tag-monitor-mqtt.
// The values of the environment come in as arguments (null when unset).
std::string default_spool_dir(const char *state_directory, const char *xdg_state_home, const char *home);

// The free space a spool leaves on its filesystem of total bytes: 1 % of
// it, at least 256 KiB and at most 64 MiB.
std::uint64_t free_margin_of(std::uint64_t total);

// The query that finds the oldest messages of a kind for the bound.
extern const char *const OLDEST_OF_KIND_SQL;

} // namespace bridge
