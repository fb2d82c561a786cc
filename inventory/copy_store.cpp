/*
 * Checks that the target is empty, then moves the stays across page by page, one commit a page.
 * The first error from either store ends the copy and is returned, leaving the batches already
 * committed in place.
 */
#include "copy_store.h"

#include <utility>

namespace inventory {

common::Result<Copied> copy_store(Store &from, Store &to) {
    auto target_cursors = to.cursors();
    if (!target_cursors) {
        return target_cursors.error();
    }
    // One stay is enough to show that the target isn't empty.
    auto target_stays = to.stays_page(std::nullopt, 1);
    if (!target_stays) {
        return target_stays.error();
    }
    if (!target_cursors.value().empty() || !target_stays.value().stays.empty()) {
        return common::Error{"the target store holds an inventory already: copy into an empty one"};
    }
    auto cursors = from.cursors();
    if (!cursors) {
        return cursors.error();
    }
    auto events = from.unpublished_events();
    if (!events) {
        return events.error();
    }
    Copied copied;
    std::optional<StayPosition> after;
    for (bool last = false; !last;) {
        auto page = from.stays_page(after, COPY_BATCH);
        if (!page) {
            return page.error();
        }
        // A page without a next position is the last. An empty source still gets one round, so its
        // cursors and events are committed too.
        last = !page.value().next;
        after = page.value().next;
        Batch batch;
        batch.stays = std::move(page.value().stays);
        if (last) {
            batch.cursors = cursors.value();
            batch.events = events.value();
        }
        if (auto written = to.commit(batch); !written) {
            return written.error();
        }
        copied.stays += batch.stays.size();
    }
    copied.cursors = cursors.value().size();
    copied.events = events.value().size();
    return copied;
}

} // namespace inventory
