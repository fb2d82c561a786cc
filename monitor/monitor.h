// The tag monitor: connects to the reader, sends the start-up sequence and
// prints one line for every frame the reader sends.
#pragma once

#include "frame.h"

#include <cstddef>
#include <cstdint>
#include <span>

using frame_buffer = std::span<const std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

// Results of tag_monitor, the program's exit status: -1 is 255.
inline constexpr int MONITOR_CONNECT_FAILED = -1;
// The statuses below end the process at once, from wherever it is: when
// "CONNECT FAILED" itself can't be written, the status is 74, not 255.
// The output stream could not be made (no memory): 71, EX_OSERR.
inline constexpr int MONITOR_NO_OUTPUT_STREAM = 71;
// A closed standard descriptor could not be put on /dev/null: 72, EX_OSFILE.
inline constexpr int MONITOR_NO_STANDARD_DESCRIPTORS = 72;
// Standard output can no longer be written (see monitor_output_open): 74, EX_IOERR.
inline constexpr int MONITOR_OUTPUT_FAILED = 74;

// The reconnect pause, in whole seconds: 1, doubling up to 30. How long one
// of its seconds lasts is monitor_second_ms (waits.h): 1000 ms in the
// programs, shorter in a test program that reaches the cap without waiting
// minutes.
inline constexpr int MONITOR_FIRST_RECONNECT_PAUSE_S = 1;
inline constexpr int MONITOR_LAST_RECONNECT_PAUSE_S = 30;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// socket takes their place: with standard output closed, the reader's socket
// would otherwise receive the program's own lines. When that fails (no
// /dev/null, no descriptor left) the process ends with
// MONITOR_NO_STANDARD_DESCRIPTORS after a one-line message on standard error.
void monitor_guard_standard_descriptors();

// Points stdout at a line-buffered stream that loses no line: a standard
// output that is full (or that the caller left non-blocking) is waited for;
// one that fails for good ends the process with MONITOR_OUTPUT_FAILED after a
// one-line message on standard error naming the error, leaving no partial
// line of its own in a regular file (monitor_cut_partial_line). A closed pipe
// (EPIPE, when SIGPIPE is ignored) ends it quietly with the same status.
// The stream is the program's one heap allocation; when it can't be made the
// process ends with MONITOR_NO_OUTPUT_STREAM after a message.
void monitor_output_open();

// Results of monitor_cut_partial_line.
inline constexpr int MONITOR_CUT_DONE = 1;
inline constexpr int MONITOR_CUT_NOTHING = 0;

// The last `partial` bytes written through fd began a line that could not be
// written whole. When fd is a regular file that ends with those bytes, cuts
// them off (MONITOR_CUT_DONE); leaves anything else alone (MONITOR_CUT_NOTHING):
// bytes another writer appended after them are never removed.
int monitor_cut_partial_line(int fd, std::size_t partial);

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

// Print the lines of a failed first connect and of a lost connection.
void monitor_print_connect_failed();
void monitor_print_connection_lost();

// Prints the PRESENT line of the tag report in frame. The fields are read at
// fixed indices whatever the frame's length, so the buffer must be zero past it.
void tag_report_print(frame_buffer frame);

// The RSSI value of a raw signal value, as the reader's reports scale it.
int tag_report_rssi(unsigned raw);
