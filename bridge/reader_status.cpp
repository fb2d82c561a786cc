/*
 * Folds monitor lines and the monitor's exits into one reader state and the moment it began. State
 * changes all pass through enter(), which stamps wall and monotonic time together and reports
 * whether anything changed, so a repeated report keeps the first time. Once ended or offline,
 * lines no longer move the state.
 */
#include "reader_status.h"

namespace bridge {

const char *state_name(State state) {
    switch (state) {
    case State::connecting:
        return "connecting";
    case State::connected:
        return "connected";
    case State::lost:
        return "lost";
    case State::connect_failed:
        return "connect-failed";
    case State::ended:
        return "ended";
    case State::offline:
        return "offline";
    }
    return "offline";
}

bool Status::enter(const common::Instant &now, State state) {
    if (state == state_) {
        return false;
    }
    state_ = state;
    since_ms_ = now.wall_ms;
    since_mono_ms_ = now.mono_ms;
    return true;
}

bool Status::line(const common::Instant &now, const Line &line) {
    // Counted ahead of the state check, so lines arriving after ended or offline still show in the
    // totals.
    ++lines;
    if (line.kind == LineKind::sighting) {
        ++sightings;
    }
    if (state_ == State::ended || state_ == State::offline) {
        return false;
    }
    switch (line.kind) {
    case LineKind::send:
        // Without this return, a further send while connected would count as a reconnect.
        if (state_ == State::connected) {
            return false;
        }
        // The first connection is no reconnect: send, connection_lost, send leaves reconnects at
        // 1.
        if (was_connected_) {
            ++reconnects;
        }
        was_connected_ = true;
        attempts = 0;
        return enter(now, State::connected);
    case LineKind::connection_lost:
        return enter(now, State::lost);
    case LineKind::connect_failed:
        // A monitor started again after the reader was lost fails to
        // connect: still lost, since the moment it was first missed.
        if (state_ == State::lost) {
            return false;
        }
        return enter(now, State::connect_failed);
    case LineKind::sighting:
    case LineKind::recv:
    case LineKind::other:
        break;
    }
    return false;
}

bool Status::missed(const common::Instant &now) {
    switch (state_) {
    case State::connected:
        return enter(now, State::lost);
    case State::connecting:
        return enter(now, was_connected_ ? State::lost : State::connect_failed);
    case State::lost:
    case State::connect_failed:
    case State::ended:
    case State::offline:
        break;
    }
    return false;
}

bool Status::ended(const common::Instant &now, const Ending &ending) {
    // Stored even if already ended: a second call replaces the ending but returns false.
    ending_ = ending;
    return enter(now, State::ended);
}

bool Status::offline(const common::Instant &now) {
    // An ending recorded earlier stays available from ending().
    return enter(now, State::offline);
}

} // namespace bridge
