#include "session.h"

#include "log.h"
#include "quorvin.h"

#include <algorithm>
#include <cinttypes>

namespace sim {

Session::Session(const Options &options, const std::vector<Tag> &tags, Stats &stats)
    : options_(options), faults_(options.faults), tags_(tags), stats_(stats),
      scanner_([this](const Bytes &frame) { on_frame(frame); },
               [this](std::uint64_t count) { on_dropped(count); }),
      outbox_(options.faults.drip_ms), signal_(options.seed ^ SIGNAL_STREAM),
      garbage_(options.seed ^ GARBAGE_STREAM) {}

void Session::receive(const std::uint8_t *bytes, std::size_t count, long long now_ms) {
    now_ms_ = now_ms;
    last_input_ms_ = now_ms;
    scanner_.feed(bytes, count);
}

bool Session::input_paused(long long now_ms) const {
    return !scanner_.partial().empty() && now_ms - last_input_ms_ >= QUORVIN_BYTE_WAIT_MS;
}

void Session::end_of_input() const {
    if (!scanner_.partial().empty()) {
        log_line("client left in the middle of a frame [%s]", hex_text(scanner_.partial()).c_str());
    }
}

// Only frames whose CRC checks reach here: anything else the client sent was
// dropped, unanswered, as a reader would.
void Session::on_frame(const Bytes &frame) {
    ++stats_.commands;
    const std::uint8_t code = frame[QUORVIN_CODE_INDEX];
    log_line("command %02X [%s]", code, hex_text(frame).c_str());
    if (faults_.silent) {
        return;
    }
    if (code != TAG_REPORT_CODE) {
        queue_frame(reply_frame(code, STATUS_OK), false);
    } else if (!reporting_) {
        reporting_ = true;
        next_report_ms_ = now_ms_;
        log_line("tag reports started");
    }
}

void Session::on_dropped(std::uint64_t count) const {
    log_line("dropped %" PRIu64 " bytes that were no frame", count);
}

bool Session::reports_done() const {
    return (options_.count > 0 && reports_ >= options_.count) ||
           (faults_.close_after > 0 && reports_ >= faults_.close_after);
}

void Session::schedule(long long now_ms) {
    if (input_paused(now_ms)) {
        now_ms_ = now_ms;
        scanner_.pause();
    }
    if (!reporting_ || reports_done() || !outbox_.empty() || now_ms < next_report_ms_) {
        return;
    }
    queue_report();
    if (options_.rate > 0) {
        next_report_ms_ = std::max(next_report_ms_ + MS_PER_SECOND / options_.rate, now_ms);
    }
}

long long Session::wake_at(bool blocked) const {
    long long wake = -1;
    if (!outbox_.empty()) {
        // Reports wait for the outbox to empty, so only the outbox matters.
        wake = blocked ? -1 : outbox_.due_at();
    } else if (reporting_ && !reports_done()) {
        wake = next_report_ms_;
    }
    if (!scanner_.partial().empty()) {
        const long long give_up = last_input_ms_ + QUORVIN_BYTE_WAIT_MS;
        wake = wake < 0 ? give_up : std::min(wake, give_up);
    }
    return wake;
}

bool Session::wants_close() const {
    return faults_.close_after > 0 && reports_ >= faults_.close_after && outbox_.empty();
}

// Garbage goes before the stray 00 00: after a 00, a receiver would take the
// garbage for LEN and the payload.
void Session::queue_frame(const Bytes &frame, bool is_report) {
    if (faults_.garbage) {
        outbox_.push(garbage_run(garbage_));
    }
    if (faults_.zero_length) {
        outbox_.push({0x00, 0x00});
    }
    if (is_report && faults_.stall_ms > 0) {
        const auto middle = frame.begin() + STALL_AFTER_BYTES;
        outbox_.push(Bytes(frame.begin(), middle));
        outbox_.push(Bytes(middle, frame.end()), faults_.stall_ms, true);
        return;
    }
    outbox_.push(frame, 0, true);
}

void Session::queue_report() {
    const Tag &tag = tags_[reports_ % tags_.size()];
    const unsigned raw = draw_signal(tag, signal_);
    if (faults_.oversize) {
        queue_frame(oversize_frame(), false);
    }
    queue_frame(report_frame(tag, raw, faults_.bad_crc), true);
    ++reports_;
}

} // namespace sim
