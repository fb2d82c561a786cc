/*
 * Chooses the backend from the form of db alone and returns it as a plain Store; when opening
 * fails, that backend's own error is passed on.
 */
#include "open_store.h"

#include "pg_store.h"
#include "sqlite_store.h"

namespace inventory {

common::Result<std::unique_ptr<Store>> open_store(const std::string &db, Access access) {
    if (PgStore::is_uri(db)) {
        auto opened = PgStore::open(db, access);
        if (!opened) {
            return opened.error();
        }
        return std::unique_ptr<Store>(std::move(opened.value()));
    }
    auto opened = SqliteStore::open(db, access);
    if (!opened) {
        return opened.error();
    }
    return std::unique_ptr<Store>(std::move(opened.value()));
}

} // namespace inventory
