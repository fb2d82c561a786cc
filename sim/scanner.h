// Splits the client's byte stream into frames the way the monitor does:
// bytes before a 0x00 start byte are dropped, the next non-zero byte is LEN,
// and LEN + 2 more bytes complete the frame.
#pragma once

#include "frames.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace sim {

class FrameScanner {
  public:
    // A run of dropped bytes: how many, and the first few of them.
    struct Dropped {
        std::size_t count = 0;
        Bytes sample;
    };
    static constexpr std::size_t DROPPED_SAMPLE_MAX = 16;

    using FrameHandler = std::function<void(const Bytes &frame)>;
    using DroppedHandler = std::function<void(const Dropped &run)>;

    FrameScanner(FrameHandler on_frame, DroppedHandler on_dropped)
        : on_frame_(std::move(on_frame)), on_dropped_(std::move(on_dropped)) {}

    // Passes each whole frame to the frame handler. A run of dropped bytes
    // goes to the dropped handler when a start byte ends it, or at the end
    // of the chunk, so that a client sending nothing but noise is still heard.
    void feed(const std::uint8_t *bytes, std::size_t count);

    // The bytes of the frame begun but not finished.
    const Bytes &partial() const { return frame_; }

  private:
    void take(std::uint8_t byte);
    void flush_dropped();

    FrameHandler on_frame_;
    DroppedHandler on_dropped_;
    Bytes frame_;
    Dropped dropped_;
};

} // namespace sim
