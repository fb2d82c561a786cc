// The one call that opens the inventory's store from --db: a postgresql://
// URI is a PostgreSQL database, anything else the path of an SQLite file.
#pragma once

#include "result.h"
#include "store.h"

#include <memory>
#include <string>

namespace inventory {

common::Result<std::unique_ptr<Store>> open_store(const std::string &db, Access access = Access::read_write);

} // namespace inventory
