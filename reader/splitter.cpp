#include "splitter.h"

#include <algorithm>

namespace {

// The candidate was no frame: its start byte goes, and everything after it
// waits to be examined again.
void give_up_candidate(quorvin_splitter &s) {
    ++s.head;
    ++s.dropped;
    s.stored = 0;
    s.state = quorvin_split_state::seeking_start;
}

// A candidate is complete: a frame when its CRC checks, given up otherwise.
int finish_candidate(quorvin_splitter &s, int longest) {
    if (s.crc != 0) {
        give_up_candidate(s);
        return QUORVIN_SPLIT_NEED_MORE;
    }
    s.delivered = s.stored;
    s.head = static_cast<std::uint16_t>(s.head + s.stored);
    s.stored = 0;
    s.state = quorvin_split_state::seeking_start;
    return s.delivered > longest ? QUORVIN_SPLIT_TOO_LONG : s.delivered;
}

// Examines the first waiting byte.
int examine(quorvin_splitter &s, int longest) {
    const std::uint8_t byte = s.window[s.head + s.stored];
    switch (s.state) {
    case quorvin_split_state::seeking_start:
        if (byte == QUORVIN_START_BYTE) {
            s.stored = 1;
            s.crc = 0;
            s.state = quorvin_split_state::expecting_length;
        } else {
            ++s.head;
            ++s.dropped;
        }
        return QUORVIN_SPLIT_NEED_MORE;
    case quorvin_split_state::expecting_length:
        if (byte == QUORVIN_START_BYTE) {
            // No frame has LEN 0: this is the next candidate's start byte.
            ++s.head;
            ++s.dropped;
            return QUORVIN_SPLIT_NEED_MORE;
        }
        s.state = quorvin_split_state::collecting;
        break;
    case quorvin_split_state::collecting:
        break;
    }
    ++s.stored;
    s.crc = _quorvin_crc_step(s.crc, byte);
    const int length = s.window[s.head + QUORVIN_LEN_INDEX] + QUORVIN_FRAME_OVERHEAD;
    return s.stored == length ? finish_candidate(s, longest) : QUORVIN_SPLIT_NEED_MORE;
}

// Moves the candidate and the waiting bytes to the front of the window.
void compact(quorvin_splitter &s) {
    std::copy(s.window.begin() + s.head, s.window.begin() + s.end, s.window.begin());
    s.end = static_cast<std::uint16_t>(s.end - s.head);
    s.head = 0;
}

} // namespace

int quorvin_split_feed(quorvin_splitter *splitter, std::uint8_t byte, int longest) {
    quorvin_splitter &s = *splitter;
    if (s.end == s.window.size()) {
        compact(s);
    }
    if (s.end == s.window.size()) {
        // Only when bytes were fed while others still waited; the byte is
        // given up rather than overrun the window.
        ++s.dropped;
        return quorvin_split_next(splitter, longest);
    }
    s.window[s.end++] = byte;
    return quorvin_split_next(splitter, longest);
}

int quorvin_split_next(quorvin_splitter *splitter, int longest) {
    quorvin_splitter &s = *splitter;
    for (;;) {
        while (quorvin_split_waiting(splitter)) {
            const int result = examine(s, longest);
            if (result != QUORVIN_SPLIT_NEED_MORE) {
                return result;
            }
        }
        if (!s.paused || s.stored == 0) {
            break;
        }
        // This candidate began before the pause and needs bytes from after it.
        give_up_candidate(s);
    }
    s.paused = false;
    if (s.stored == 0) {
        // Nothing open and nothing waiting: start again at the window's front.
        s.head = 0;
        s.end = 0;
    }
    return QUORVIN_SPLIT_NEED_MORE;
}

void quorvin_split_abandon(quorvin_splitter *splitter) {
    if (splitter->stored > 0) {
        give_up_candidate(*splitter);
        splitter->paused = true;
    }
}

bool quorvin_split_waiting(const quorvin_splitter *splitter) {
    return splitter->head + splitter->stored < splitter->end;
}

const std::uint8_t *quorvin_split_candidate(const quorvin_splitter *splitter) {
    return splitter->window.data() + splitter->head;
}

int quorvin_split_candidate_length(const quorvin_splitter *splitter) {
    return splitter->stored;
}

const std::uint8_t *quorvin_split_frame(const quorvin_splitter *splitter) {
    return splitter->window.data() + splitter->head - splitter->delivered;
}

int quorvin_split_frame_length(const quorvin_splitter *splitter) {
    return splitter->delivered;
}
