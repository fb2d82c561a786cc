// The tag monitor: connects to the reader, sends the start-up sequence and
// prints one line for every frame the reader sends.
#pragma once

#include "frame.h"

#include <cstdint>
#include <span>

using frame_buffer = std::span<const std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

// Results of tag_monitor, the program's exit status: -1 is 255.
inline constexpr int MONITOR_CONNECT_FAILED = -1;
// Standard output can no longer be written (see monitor_output_open).
inline constexpr int MONITOR_OUTPUT_FAILED = 74;
inline constexpr int MONITOR_FIRST_RECONNECT_PAUSE_S = 1;
inline constexpr int MONITOR_LAST_RECONNECT_PAUSE_S = 30;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// socket takes their place: with standard output closed, the reader's socket
// would otherwise receive the program's own lines.
void monitor_guard_standard_descriptors();

// Points stdout at a line-buffered stream that loses no line: a standard
// output that is full (or that the caller left non-blocking) is waited for;
// one that fails for good ends the process with MONITOR_OUTPUT_FAILED after a
// one-line message on standard error naming the error. A closed pipe (EPIPE,
// when SIGPIPE is ignored) ends it quietly with the same status.
void monitor_output_open();

// The whole program for the reader at host:port. Returns
// MONITOR_CONNECT_FAILED when the first connect fails; never returns
// otherwise: a lost connection prints "CONNECTION LOST" and is made again,
// with its start-up sequence, as soon as the reader answers.
int tag_monitor(const char *host, int port);

// Prints the line for the n-byte frame held in frame (zero beyond it): a
// PRESENT line for a tag report, a RECV line for anything else.
void monitor_print_frame(frame_buffer frame, int n);

// Prints "RECV [n] => " and the frame's bytes.
void monitor_print_recv(frame_buffer frame, int n);

// Prints the PRESENT line of the tag report in frame. The fields are read at
// fixed indices whatever the frame's length, so the buffer must be zero past it.
void tag_report_print(frame_buffer frame);

// The RSSI value of a raw signal value, as the reader's reports scale it.
int tag_report_rssi(unsigned raw);
