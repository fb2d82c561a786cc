// The bytes waiting to go to the client, each run with the pause that must
// come before it: this is how drip and stall shape the stream without
// blocking the loop that also reads the client's commands.
#pragma once

#include "frames.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sim {

class Outbox {
  public:
    // With drip_ms above 0, every byte waits that long after the one before.
    explicit Outbox(int drip_ms) : drip_ms_(drip_ms) {}

    // Queues bytes; the first of them goes no sooner than pause_ms after the
    // last byte written. ends_frame: their last byte completes a frame.
    void push(const Bytes &bytes, int pause_ms = 0, bool ends_frame = false);

    bool empty() const { return segments_.empty(); }
    std::size_t waiting_bytes() const { return waiting_; }
    // Bytes queued and bytes written since the outbox was made: a frame
    // queued when pushed() was P has left whole once written() reaches P plus
    // its size.
    std::uint64_t pushed() const { return pushed_; }
    std::uint64_t written() const { return written_; }
    // When bytes were last written (the now_us of that write), 0 before any.
    long long last_write_us() const { return last_write_us_; }
    // When the next bytes may be written (microseconds, monotonic clock); -1
    // when nothing waits.
    long long due_at() const;

    enum class Result { done, not_due, blocked, broken };
    // Writes whatever is due at now_us until the socket would block. On
    // broken, errno holds the cause.
    Result write(int fd, long long now_us, std::uint64_t &frames_written);

  private:
    struct Segment {
        Bytes bytes;
        int pause_ms;
        bool ends_frame;
    };

    int drip_ms_;
    std::deque<Segment> segments_;
    std::size_t offset_ = 0; // bytes of the front segment already written
    std::size_t waiting_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
    long long last_write_us_ = 0;
};

} // namespace sim
