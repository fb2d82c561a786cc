/*
 * Runs bytes through the splitter and hands its frames and drop counts to the two handlers. Both
 * feed and pause drain it until it needs more input, and deliver flushes drops first to keep
 * stream order.
 */
#include "scanner.h"

namespace sim {

void FrameScanner::feed(const std::uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        for (int result = quorvin_split_feed(&splitter_, bytes[i], QUORVIN_FRAME_MAX);
             result != QUORVIN_SPLIT_NEED_MORE;
             result = quorvin_split_next(&splitter_, QUORVIN_FRAME_MAX)) {
            deliver(result);
        }
    }
    flush_dropped();
}

void FrameScanner::pause() {
    quorvin_split_abandon(&splitter_);
    // The bytes kept after the abandoned start may already hold whole frames, so they are drained
    // without new input.
    for (int result = quorvin_split_next(&splitter_, QUORVIN_FRAME_MAX);
         result != QUORVIN_SPLIT_NEED_MORE;
         result = quorvin_split_next(&splitter_, QUORVIN_FRAME_MAX)) {
        deliver(result);
    }
    flush_dropped();
}

// Every frame fits the longest one, so result is always a frame's length.
void FrameScanner::deliver(int result) {
    flush_dropped();
    const std::uint8_t *frame = quorvin_split_frame(&splitter_);
    on_frame_(Bytes(frame, frame + result));
}

void FrameScanner::flush_dropped() {
    // The splitter's count is a running total: with 5 reported and 8 now, the handler gets 3.
    if (splitter_.dropped > dropped_reported_) {
        on_dropped_(splitter_.dropped - dropped_reported_);
        dropped_reported_ = splitter_.dropped;
    }
}

Bytes FrameScanner::partial() const {
    const std::uint8_t *begun = quorvin_split_candidate(&splitter_);
    return Bytes(begun, begun + quorvin_split_candidate_length(&splitter_));
}

} // namespace sim
