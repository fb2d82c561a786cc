// A store copied whole into another, so that a site moves its inventory
// from SQLite to PostgreSQL (or back) and loses nothing: every stay, the
// cursors (where ingest is in each bridge run's events) and the site events
// kept for the broker. The service is stopped meanwhile; the broker keeps
// its session's queue, and the service started on the new store goes on
// from the copied cursors.
#pragma once

#include "result.h"
#include "store.h"

#include <cstddef>
#include <cstdint>

namespace inventory {

// Stays a batch of the copy.
inline constexpr std::size_t COPY_BATCH = 10'000;

struct Copied {
    std::uint64_t stays = 0;
    std::uint64_t cursors = 0;
    std::uint64_t events = 0;
};

// Refuses a target that holds stays or cursors already: the two would mix
// (a copy cut off too: remove what it wrote and copy again). The cursors
// and kept events go with the last batch of stays.
common::Result<Copied> copy_store(Store &from, Store &to);

} // namespace inventory
