// The tag monitor: connects to the reader, sends the start-up sequence and
// prints one line for every frame the reader sends.
#pragma once

#include "frame.h"

#include <cstdint>
#include <span>

using frame_buffer = std::span<const std::uint8_t, QUORVIN_FRAME_BUFFER_SIZE>;

inline constexpr std::uint8_t TAG_REPORT_CODE = 0x97;
inline constexpr int MONITOR_CONNECT_FAILED = -1;
inline constexpr int MONITOR_FIRST_RECONNECT_PAUSE_S = 1;
inline constexpr int MONITOR_LAST_RECONNECT_PAUSE_S = 30;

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
