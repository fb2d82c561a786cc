// Splits the client's byte stream into frames with the reader library's
// splitter, the one the monitor receives with: only frames whose CRC checks
// count, and bytes that were no frame are dropped.
#pragma once

#include "frames.h"
#include "splitter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace sim {

class FrameScanner {
  public:
    using FrameHandler = std::function<void(const Bytes &frame)>;
    // How many bytes were dropped since the last call.
    using DroppedHandler = std::function<void(std::uint64_t count)>;

    FrameScanner(FrameHandler on_frame, DroppedHandler on_dropped)
        : on_frame_(std::move(on_frame)), on_dropped_(std::move(on_dropped)) {}

    // Passes each whole frame to the frame handler. Dropped bytes go to the
    // dropped handler before the frame that follows them, or at the end of
    // the chunk, so that a client sending nothing but noise is still heard.
    void feed(const std::uint8_t *bytes, std::size_t count);

    // The client paused inside a frame for as long as a receiver waits for a
    // byte: the frame begun is given up and the bytes after its start byte
    // are examined again, as the monitor does.
    void pause();

    // The bytes of the frame begun but not finished.
    Bytes partial() const;

  private:
    void deliver(int result);
    void flush_dropped();

    FrameHandler on_frame_;
    DroppedHandler on_dropped_;
    quorvin_splitter splitter_{};
    std::uint64_t dropped_reported_ = 0;
};

} // namespace sim
