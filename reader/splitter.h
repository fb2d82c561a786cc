// Splits a byte stream into the reader's frames, one byte at a time, with no
// I/O: the rules by which the monitor, the simulated reader and the fuzzers
// all find frames.
//
// A candidate begins at a 0x00 start byte; the next byte is LEN (a 0x00 there
// is the start byte of the next candidate instead, since every frame carries
// at least its command code) and LEN + 2 more bytes end it. A candidate is a
// frame only when its CRC checks. When it does not, it was no frame: its start
// byte is dropped and the bytes after it are examined again, in order, so that
// a real frame behind a stray 0x00 is still found. The candidate and the bytes
// waiting to be examined again share one window of the longest frame's size.
#pragma once

#include "frame.h"

#include <array>
#include <cstdint>

enum class quorvin_split_state : std::uint8_t { seeking_start, expecting_length, collecting };

struct quorvin_splitter {
    // window[head, head + stored) is the candidate, window[head + stored, end)
    // the bytes waiting to be examined. The candidate and the waiting bytes
    // together never exceed the longest frame.
    std::array<std::uint8_t, QUORVIN_FRAME_MAX> window;
    std::uint16_t head;
    std::uint16_t stored;
    std::uint16_t end;
    std::uint16_t crc;       // over the candidate from its LEN on
    std::uint16_t delivered; // length of the frame last returned, just before head
    quorvin_split_state state;
    // The stream paused after the bytes waiting now: a candidate among them
    // that reaches the pause is cut by it, as the one under way was.
    bool paused;
    // Bytes given up for good: outside any candidate, or the start bytes of
    // candidates that were no frame.
    std::uint64_t dropped;
};

// Results of the split functions besides a frame's length.
inline constexpr int QUORVIN_SPLIT_NEED_MORE = 0;
// A frame with a correct CRC, longer than the caller takes; consumed whole.
inline constexpr int QUORVIN_SPLIT_TOO_LONG = -2;

// Takes one more byte of the stream and examines what waits. Returns
// QUORVIN_SPLIT_NEED_MORE, the length n of a complete frame (its bytes at
// quorvin_split_frame), or QUORVIN_SPLIT_TOO_LONG for a frame of more than
// longest bytes. After a result other than QUORVIN_SPLIT_NEED_MORE, bytes may
// still wait: call quorvin_split_next until it gives QUORVIN_SPLIT_NEED_MORE
// before feeding the next byte.
int quorvin_split_feed(quorvin_splitter *splitter, std::uint8_t byte, int longest);

// Examines the bytes still waiting, with the same results.
int quorvin_split_next(quorvin_splitter *splitter, int longest);

// The stream paused inside a candidate: it is given up like a candidate whose
// CRC failed, and the bytes after its start byte wait to be examined again.
// The pause cuts every candidate that spans it: one begun among those bytes
// that reaches the pause is given up too, so a frame with a pause inside it
// is never returned, whether or not a false candidate covered it.
void quorvin_split_abandon(quorvin_splitter *splitter);

// Whether bytes wait to be examined (quorvin_split_next may find frames).
bool quorvin_split_waiting(const quorvin_splitter *splitter);

// The candidate begun and not finished: its first byte and its length.
const std::uint8_t *quorvin_split_candidate(const quorvin_splitter *splitter);
int quorvin_split_candidate_length(const quorvin_splitter *splitter);

// The frame announced by the last result: n > 0 bytes, or the whole frame that
// was too long. Valid until the splitter is next called.
const std::uint8_t *quorvin_split_frame(const quorvin_splitter *splitter);
int quorvin_split_frame_length(const quorvin_splitter *splitter);
