#include "scanner.h"

#include "frame.h"

namespace sim {

namespace {

constexpr std::uint8_t START_BYTE = 0x00;

} // namespace

void FrameScanner::feed(const std::uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        take(bytes[i]);
    }
    flush_dropped();
}

void FrameScanner::take(std::uint8_t byte) {
    if (frame_.empty()) {
        if (byte == START_BYTE) {
            flush_dropped();
            frame_.push_back(byte);
            return;
        }
        ++dropped_.count;
        if (dropped_.sample.size() < DROPPED_SAMPLE_MAX) {
            dropped_.sample.push_back(byte);
        }
        return;
    }
    if (frame_.size() == 1 && byte == START_BYTE) {
        // LEN is never 0: this is the start byte of the next frame.
        return;
    }
    frame_.push_back(byte);
    if (frame_.size() == static_cast<std::size_t>(frame_[1]) + QUORVIN_FRAME_OVERHEAD) {
        const Bytes frame = std::move(frame_);
        frame_.clear();
        on_frame_(frame);
    }
}

void FrameScanner::flush_dropped() {
    if (dropped_.count > 0) {
        on_dropped_(dropped_);
        dropped_ = Dropped{};
    }
}

} // namespace sim
