/*
 * Turns queued runs of bytes into timed, non-blocking sends. Segments leave in the order pushed,
 * and write stops at the first one that due_at, counting from the last write, holds back. A
 * partial send stays at the front, with offset_ marking where to resume.
 */
#include "outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace sim {

void Outbox::push(const Bytes &bytes, int pause_ms, bool ends_frame) {
    if (bytes.empty()) {
        return;
    }
    waiting_ += bytes.size();
    pushed_ += bytes.size();
    if (drip_ms_ == 0) {
        segments_.push_back({bytes, pause_ms, ends_frame});
        return;
    }
    // With a drip of 10 and a pause of 50, the first byte waits 60 ms and each later one 10.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        segments_.push_back({{bytes[i]}, drip_ms_ + (i == 0 ? pause_ms : 0), ends_frame && last});
    }
}

long long Outbox::due_at() const {
    if (segments_.empty()) {
        return -1;
    }
    constexpr long long US_PER_MS = 1000;
    // A segment already begun has served its pause, so its rest is due at once.
    return offset_ > 0 ? last_write_us_ : last_write_us_ + segments_.front().pause_ms * US_PER_MS;
}

Outbox::Result Outbox::write(int fd, long long now_us, std::uint64_t &frames_written) {
    while (!segments_.empty()) {
        if (now_us < due_at()) {
            return Result::not_due;
        }
        const Segment &front = segments_.front();
        const ssize_t n = send(fd, front.bytes.data() + offset_, front.bytes.size() - offset_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? Result::blocked : Result::broken;
        }
        // now_us stays fixed during the call, so a following segment with a pause is not_due until
        // a later call.
        last_write_us_ = now_us;
        offset_ += static_cast<std::size_t>(n);
        waiting_ -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        if (offset_ == front.bytes.size()) {
            frames_written += front.ends_frame ? 1 : 0;
            segments_.pop_front();
            offset_ = 0;
        }
    }
    return Result::done;
}

} // namespace sim
