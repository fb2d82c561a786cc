#include "session.h"

#include "log.h"
#include "quorvin.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

namespace sim {

namespace {

void append(Bytes &to, const Bytes &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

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
      garbage_(options.seed ^ GARBAGE_STREAM), noise_(options.seed ^ NOISE_STREAM),
      long_frames_(options.seed ^ LONG_FRAME_STREAM), cut_reports_(options.seed ^ CUT_STREAM) {}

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
    if (code != QUORVIN_TAG_REPORT_CODE) {
        queue_frame(reply_frame(code, STATUS_OK), Kind::frame);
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

// The log follows what was written, not what was meant: one call of
// Outbox::write sends all it sends at now_us, so the only pause inside it is
// the one before its first byte, measured from the last write before.
Outbox::Result Session::write(int fd, long long now_us) {
    const std::uint64_t before = outbox_.written();
    const long long last_write_us = outbox_.last_write_us();
    const Outbox::Result result = outbox_.write(fd, now_us, stats_.frames_sent);
    if (!sending_.empty() && outbox_.written() > before && before > sending_.front().start) {
        Sending &inside = sending_.front();
        if (now_us - last_write_us > inside.pause_us) {
            inside.pause_us = now_us - last_write_us;
            inside.pause_after = static_cast<std::size_t>(before - inside.start); // within one frame
        }
    }
    log_finished();
    return result;
}

void Session::connection_ended() {
    log_finished();
    if (!sending_.empty() && outbox_.written() > sending_.front().start) {
        // Part of one frame: it fits a size_t on 32-bit machines too.
        log_sent(sending_.front(),
                 static_cast<std::size_t>(outbox_.written() - sending_.front().start));
    }
    sending_.clear();
}

// Garbage goes before noise and the stray 00 00: after a 00, a receiver would
// take the garbage for LEN and the payload.
Bytes Session::prefix_for(const Bytes &frame, std::size_t clear_bytes) {
    Bytes prefix;
    if (faults_.garbage) {
        append(prefix, garbage_run(garbage_));
    }
    const Bytes zero_length = faults_.zero_length ? Bytes{0x00, 0x00} : Bytes{};
    if (faults_.noise) {
        for (;;) {
            const Bytes run = noise_run(noise_);
            Bytes stream = prefix;
            append(stream, run);
            append(stream, zero_length);
            const std::size_t clear = stream.size() + std::min(clear_bytes, frame.size());
            append(stream, frame);
            if (false_starts_fail(stream, prefix.size(), prefix.size() + run.size(), clear)) {
                append(prefix, run);
                break;
            }
        }
    }
    append(prefix, zero_length);
    return prefix;
}

void Session::send(Kind kind, const Bytes &bytes, std::size_t split_at, int split_pause_ms) {
    if (bytes.empty()) {
        return;
    }
    const bool split = split_at > 0 && split_at < bytes.size();
    if (options_.log_reports) {
        sending_.push_back(
            {kind, kind == Kind::report ? ++numbered_ : 0, bytes, outbox_.pushed(), 0, 0});
    }
    const bool frame = kind != Kind::bytes;
    if (split) {
        const auto middle = bytes.begin() + static_cast<std::ptrdiff_t>(split_at);
        outbox_.push(Bytes(bytes.begin(), middle));
        outbox_.push(Bytes(middle, bytes.end()), split_pause_ms, frame);
    } else {
        outbox_.push(bytes, 0, frame);
    }
}

void Session::queue_frame(const Bytes &frame, Kind kind, std::size_t split_at, int split_pause_ms) {
    send(Kind::bytes, prefix_for(frame, split_at > 0 ? split_at : frame.size()));
    send(kind, frame, split_at, split_pause_ms);
}

void Session::queue_report() {
    const Tag &tag = tags_[static_cast<std::size_t>(reports_ % tags_.size())];
    const unsigned raw = draw_signal(tag, signal_);
    if (faults_.oversize) {
        queue_frame(oversize_frame(), Kind::frame);
    }
    if (faults_.long_frame) {
        queue_frame(long_frame(long_frames_), Kind::frame);
    }
    if (faults_.cut_ms > 0) {
        // A receiver that drops the extra report at the pause examines its
        // bytes again: none of them may begin a frame that passes the CRC.
        Bytes extra;
        do {
            extra = drawn_report(cut_reports_);
        } while (!false_starts_fail(extra, 1, extra.size(), extra.size()));
        queue_frame(extra, Kind::report, CUT_AFTER_BYTES, faults_.cut_ms);
    }
    const std::size_t stall_at = faults_.stall_ms > 0 ? STALL_AFTER_BYTES : 0;
    const Tag &sent = options_.stamp ? stamped(tag, reports_) : tag;
    queue_frame(report_frame(sent, raw, faults_.bad_crc), Kind::report, stall_at, faults_.stall_ms);
    ++reports_;
}

void Session::log_sent(const Sending &sending, std::size_t sent) const {
    const Bytes part(sending.bytes.begin(),
                     sending.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    const std::string text = hex_text(part);
    if (sending.kind == Kind::bytes) {
        log_line("sent bytes [%s]", text.c_str());
        return;
    }
    const std::string what = sending.kind == Kind::report
                                 ? "report " + std::to_string(sending.number)
                                 : std::string("frame");
    if (sent < sending.bytes.size()) {
        log_line("sent %s [%s] cut by the connection's end after %zu of %zu bytes", what.c_str(),
                 text.c_str(), sent, sending.bytes.size());
    } else if (sending.pause_us > BYTE_WAIT_US) {
        log_line("sent %s [%s] cut by a %lld ms pause after byte %zu", what.c_str(), text.c_str(),
                 sending.pause_us / US_PER_MS, sending.pause_after);
    } else {
        log_line("sent %s [%s] whole", what.c_str(), text.c_str());
    }
}

void Session::log_finished() {
    while (!sending_.empty() &&
           outbox_.written() >= sending_.front().start + sending_.front().bytes.size()) {
        log_sent(sending_.front(), sending_.front().bytes.size());
        sending_.pop_front();
    }
}

} // namespace sim
