// One client's connection, apart from the socket: what the simulated reader
// makes of the bytes it receives and what it queues to send, and when.
#pragma once

#include "frames.h"
#include "options.h"
#include "outbox.h"
#include "prng.h"
#include "quorvin.h"
#include "scanner.h"
#include "tags.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

struct Stats {
    std::uint64_t connections = 0;
    std::uint64_t commands = 0;
    std::uint64_t frames_sent = 0;
};

class Session {
  public:
    Session(const Options &options, const std::vector<Tag> &tags, Stats &stats);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Takes bytes from the client, logs each command and queues its reply.
    void receive(const std::uint8_t *bytes, std::size_t count, long long now_us);
    // Logs a frame the client left unfinished.
    void end_of_input() const;

    // Queues the next report when one is due and the outbox has room for it,
    // and gives up a command the client left unfinished for too long.
    void schedule(long long now_us);

    // Writes what is due (see Outbox::write) and, with --log-reports, logs
    // every frame and every run of bytes outside a frame whose last byte left,
    // with the longest pause there was between two of its writes.
    Outbox::Result write(int fd, long long now_us);
    // With --log-reports, logs the part that left of what the connection's
    // end cut short.
    void connection_ended();

    // The client's bytes are left in the socket while this much waits to go
    // out, so that a client that never reads cannot make the queue grow.
    bool wants_input() const { return outbox_.waiting_bytes() < OUTBOX_LIMIT; }
    // When schedule or the outbox next has work (monotonic microseconds), -1
    // for never. With blocked, the outbox waits for the socket, not the clock.
    long long wake_at(bool blocked) const;
    // close-after: its reports are all written.
    bool wants_close() const;
    std::uint64_t reports() const { return reports_; }

  private:
    static constexpr std::size_t OUTBOX_LIMIT = 64 * 1024;
    static constexpr std::size_t STALL_AFTER_BYTES = 10;
    static constexpr std::size_t CUT_AFTER_BYTES = 10;
    static constexpr std::uint64_t US_PER_SECOND = 1000000;
    // Reports that fell due while the loop was held up go out back to back,
    // so that the rate holds on average; a hold-up longer than this starts
    // the schedule afresh instead of sending its backlog in one burst.
    static constexpr long long CATCH_UP_LIMIT_US = 100000;
    // A command left unfinished this long is given up, as the monitor gives
    // up a frame after its byte wait.
    static constexpr long long US_PER_MS = 1000;
    static constexpr long long INPUT_PAUSE_US = QUORVIN_BYTE_WAIT_MS * US_PER_MS;
    // A frame with a pause longer than this inside is logged as cut by it:
    // a receiver's byte wait gives up on it.
    static constexpr long long BYTE_WAIT_US = QUORVIN_BYTE_WAIT_MS * US_PER_MS;

    enum class Kind { bytes, report, frame };

    // Something queued, kept for the log until its last byte has left.
    struct Sending {
        Kind kind;
        std::uint64_t number; // of a report, from 1 on the connection
        Bytes bytes;
        std::uint64_t start;     // the outbox's pushed() before it
        long long pause_us;      // the longest pause measured between two of its bytes
        std::size_t pause_after; // bytes before that pause
    };

    void on_frame(const Bytes &frame);
    void on_dropped(std::uint64_t count) const;
    bool reports_done() const;
    bool input_paused(long long now_us) const;
    // The bytes that the stream faults put before a frame. Noise is drawn
    // again until no false frame can begin in it, given that only the
    // frame's first clear_bytes follow it without a pause.
    Bytes prefix_for(const Bytes &frame, std::size_t clear_bytes);
    // Queues bytes; a frame split at split_at waits split_pause_ms between
    // its two parts.
    void send(Kind kind, const Bytes &bytes, std::size_t split_at = 0, int split_pause_ms = 0);
    void queue_frame(const Bytes &frame, Kind kind, std::size_t split_at = 0,
                     int split_pause_ms = 0);
    void queue_report();
    void log_sent(const Sending &sending, std::size_t sent) const;
    void log_finished();
    void start_schedule(long long now_us);

    const Options &options_;
    const Faults &faults_;
    const std::vector<Tag> &tags_;
    Stats &stats_;
    FrameScanner scanner_;
    Outbox outbox_;
    SplitMix64 signal_;
    SplitMix64 garbage_;
    SplitMix64 noise_;
    SplitMix64 long_frames_;
    SplitMix64 cut_reports_;
    long long now_us_ = 0;
    long long last_input_us_ = 0;
    bool reporting_ = false;
    // Report k after the schedule's start is due at start + k / rate seconds.
    long long schedule_start_us_ = 0;
    std::uint64_t scheduled_ = 0;
    long long next_report_us_ = 0;
    std::uint64_t reports_ = 0;
    std::uint64_t numbered_ = 0;
    std::deque<Sending> sending_;
};

} // namespace sim
