#include "session.h"

#include "log.h"
#include "quorvin.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

namespace sim {

namespace {

constexpr int STAMP_TIME_BYTES = 8;
constexpr int STAMP_NUMBER_BYTES = TAG_ID_BYTES - STAMP_TIME_BYTES;
constexpr int BITS_PER_BYTE = 8;
constexpr long long NS_PER_SECOND = 1000000000;

// The tag with an EPC that tells when its report left and which report it
// was, so that a receiver can match each line it prints to its report and
// measure the delay on the same clock.
Tag stamped(const Tag &tag, std::uint64_t number) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ns = static_cast<std::uint64_t>(now.tv_sec * NS_PER_SECOND + now.tv_nsec);
    Tag copy = tag;
    for (int i = 0; i < STAMP_TIME_BYTES; ++i) {
        copy.epc[i] = static_cast<std::uint8_t>(ns >> ((STAMP_TIME_BYTES - 1 - i) * BITS_PER_BYTE));
    }
    for (int i = 0; i < STAMP_NUMBER_BYTES; ++i) {
        const int shift = (STAMP_NUMBER_BYTES - 1 - i) * BITS_PER_BYTE;
        copy.epc[STAMP_TIME_BYTES + i] = static_cast<std::uint8_t>(number >> shift);
    }
    return copy;
}

} // namespace

Session::Session(const Options &options, const std::vector<Tag> &tags, Stats &stats)
    : options_(options), faults_(options.faults), tags_(tags), stats_(stats),
      scanner_([this](const Bytes &frame) { on_frame(frame); },
               [this](std::uint64_t count) { on_dropped(count); }),
      outbox_(options.faults.drip_ms), signal_(options.seed ^ SIGNAL_STREAM),
      garbage_(options.seed ^ GARBAGE_STREAM) {}

void Session::receive(const std::uint8_t *bytes, std::size_t count, long long now_us) {
    now_us_ = now_us;
    last_input_us_ = now_us;
    scanner_.feed(bytes, count);
}

bool Session::input_paused(long long now_us) const {
    return !scanner_.partial().empty() && now_us - last_input_us_ >= INPUT_PAUSE_US;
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
        start_schedule(now_us_);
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

void Session::start_schedule(long long now_us) {
    schedule_start_us_ = now_us;
    scheduled_ = 0;
    next_report_us_ = now_us;
}

// The due times come from the count of reports since the start, not from
// adding up a rounded period, so the rate is exact on average at any rate.
void Session::schedule(long long now_us) {
    if (input_paused(now_us)) {
        now_us_ = now_us;
        scanner_.pause();
    }
    if (!reporting_ || reports_done() || !outbox_.empty() || now_us < next_report_us_) {
        return;
    }
    queue_report();
    if (options_.rate > 0) {
        ++scheduled_;
        const auto rate = static_cast<std::uint64_t>(options_.rate);
        next_report_us_ =
            schedule_start_us_ + static_cast<long long>(scheduled_ * US_PER_SECOND / rate);
        if (now_us - next_report_us_ > CATCH_UP_LIMIT_US) {
            start_schedule(now_us);
        }
    }
}

long long Session::wake_at(bool blocked) const {
    long long wake = -1;
    if (!outbox_.empty()) {
        // Reports wait for the outbox to empty, so only the outbox matters.
        wake = blocked ? -1 : outbox_.due_at();
    } else if (reporting_ && !reports_done()) {
        wake = next_report_us_;
    }
    if (!scanner_.partial().empty()) {
        const long long give_up = last_input_us_ + INPUT_PAUSE_US;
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
    const Tag &sent = options_.stamp ? stamped(tag, reports_) : tag;
    queue_frame(report_frame(sent, raw, faults_.bad_crc), true);
    ++reports_;
}

} // namespace sim
