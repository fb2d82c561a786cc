// The floor of the inventory's store figures: a bare batched SQLite insert
// of the same rows (one table, no index, the names as text), so that the
// store's cost per row is read against the least SQLite itself asks.
#pragma once

#include "stay.h"

#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// User plus system CPU time of this process so far, in seconds.
double process_cpu_seconds();

class BareInsert {
  public:
    // A new file at path (an old one is removed), removed again at the end.
    explicit BareInsert(std::string path);
    ~BareInsert();
    BareInsert(const BareInsert &) = delete;
    BareInsert &operator=(const BareInsert &) = delete;

    // Inserts the rows in one transaction; returns the CPU seconds it took.
    double insert(const std::vector<inventory::Stay> &rows);

  private:
    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
};

} // namespace bench
