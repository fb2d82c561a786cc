// The spool's tests and the backlog's share this: a spool on a real SQLite
// file in a directory of its own, over a disk that refuses reads or writes
// on demand (an SQLite VFS over the real one), and messages of a known size.
#pragma once

#include "spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace spool_fixture {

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
    static inline std::atomic<bool> fail_reads{
        false}; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
    static inline std::atomic<bool> fail_writes{
        false}; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

  private:
    static int open(sqlite3_vfs * /*vfs*/, sqlite3_filename name, sqlite3_file *file, int flags,
                    int *out_flags) {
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

// A message of exactly size bytes (topic and payload together).
inline SpooledMessage message(std::uint64_t pos, bool droppable, std::size_t size = 20,
                              int qos = 1) {
    SpooledMessage m;
    m.pos = pos;
    m.topic = droppable ? "t/s" : "t/e";
    m.payload = std::string(size - m.topic.size(), 'x');
    m.payload.replace(0, std::min<std::size_t>(m.payload.size(), std::to_string(pos).size()),
                      std::to_string(pos));
    m.qos = qos;
    m.droppable = droppable;
    return m;
}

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

    // Messages 1 to 3,000 of 1,000 bytes each, in a spool of a 10 MB bound
    // (open(BIG)): more than SQLite's page cache, so that reading them back
    // reads the file.
    static constexpr std::uint64_t BIG = 10'000'000;
    void fill_beyond_the_page_cache() {
        auto spool = open(BIG);
        std::vector<SpooledMessage> batch;
        for (std::uint64_t pos = 1; pos <= 3'000; ++pos) {
            batch.push_back(message(pos, true, 1'000));
        }
        ASSERT_TRUE(spool->commit(batch, {}, true)) << spool->error();
    }

    std::string dir_;
    std::string path_;
};

inline std::vector<std::uint64_t> positions(const std::vector<SpooledMessage> &messages) {
    std::vector<std::uint64_t> out;
    out.reserve(messages.size());
    for (const auto &m : messages) {
        out.push_back(m.pos);
    }
    return out;
}

} // namespace spool_fixture
