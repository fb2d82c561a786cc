// The reader record and its operations: connect, the start-up sequence,
// sending one command with its SEND line, and receiving one frame.
#pragma once

#include "splitter.h"

#include <array>
#include <cstdint>

struct quorvin_reader {
    char host[16]; // dotted-decimal IPv4, NUL-terminated
    int port;
    int fd; // above 0: connected and owned by the record
    // The connection's bytes between receives: a candidate cut by a pause,
    // and bytes still to be examined after a candidate that was no frame.
    quorvin_splitter splitter;
};

// Whole seconds, as tcp_open takes them: in practice the kernel's own SYN
// retries (net.ipv4.tcp_syn_retries) end an unanswered connect first, after
// about two minutes.
inline constexpr int QUORVIN_CONNECT_TIMEOUT_S = 5000;
// The wait for each byte. The receive reads it from quorvin_byte_wait_ms
// (waits.h), which a test program may link shorter to play many pauses
// quickly; the programs always wait this long.
inline constexpr int QUORVIN_BYTE_WAIT_MS = 2000;
// A reader that lost power or its cable is noticed after about 10 + 3 * 5 s.
inline constexpr int QUORVIN_KEEPALIVE_IDLE_S = 10;
inline constexpr int QUORVIN_KEEPALIVE_INTERVAL_S = 5;
inline constexpr int QUORVIN_KEEPALIVE_PROBES = 3;
// The same 25 s while the start-up commands wait for their acknowledgement,
// when keepalive does not probe.
inline constexpr int QUORVIN_USER_TIMEOUT_MS =
    (QUORVIN_KEEPALIVE_IDLE_S + QUORVIN_KEEPALIVE_INTERVAL_S * QUORVIN_KEEPALIVE_PROBES) * 1000;

// Results of quorvin_recv besides a frame length.
inline constexpr int QUORVIN_NOT_CONNECTED = 0;
// No byte within the byte wait, a failed read, or the end of the stream.
inline constexpr int QUORVIN_RECV_NOTHING = -1;
inline constexpr int QUORVIN_RECV_TOO_LONG = -2;
inline constexpr int QUORVIN_RECV_BAD_BUFFER = -3;

// Sent in this order by quorvin_init; the last shares its code 0x97 with the
// reader's tag reports.
inline constexpr std::array<const char *, 8> QUORVIN_STARTUP_COMMANDS = {
    "61", "65100105", "63190104", "63140101", "6512020102", "6365020321", "6004", "97880501060008",
};

// Results of quorvin_open besides the new descriptor (above 0).
inline constexpr int QUORVIN_OPEN_FAILED = 0; // also: a null or already connected record
inline constexpr int QUORVIN_OPEN_NO_SOCKET = -1;

// Connects a record that is not connected, with TCP keepalive and the user
// time-out on, and returns its new fd or one of the results above. A
// connection on which either can't be set is closed again and counts as a
// failed connect (0, errno from setsockopt): without them a reader that lost
// power would never be noticed.
int quorvin_open(quorvin_reader *reader, const char *host, int port);

// Sends the start-up sequence; failures of single commands are ignored. Returns 0.
int quorvin_init(quorvin_reader *reader);

// Results of quorvin_send besides the frame's length.
inline constexpr int QUORVIN_SEND_NOTHING = 0; // nothing to send, or the descriptor found closed
inline constexpr int QUORVIN_SEND_FAILED = -1; // the write failed, errno the cause

// Composes the hexadecimal command text into a frame, writes it and prints its
// SEND line. Returns the write's result, or QUORVIN_SEND_NOTHING.
int quorvin_send(quorvin_reader *reader, const char *text);

// Receives one frame into buffer[0..n-1] and returns n (LEN + 4, at most
// size - 1), or one of the QUORVIN_* results above. Only frames whose CRC
// checks are returned. Takes one byte per read, each with its own byte wait,
// and none past the frame it returns; bytes of candidates that were no frame
// are examined again first. A frame too long for the buffer is consumed
// whole. After QUORVIN_RECV_NOTHING, the candidate cut by the pause is given
// up and the bytes after its start byte are examined by the next receives.
int quorvin_recv(quorvin_reader *reader, std::uint8_t *buffer, int size);

// Results of quorvin_lost.
inline constexpr int QUORVIN_ALIVE = 0;
inline constexpr int QUORVIN_LOST = 1;

// QUORVIN_LOST when the connected record's stream has ended or failed and no
// byte received waits to be examined, so that no frame can come any more;
// QUORVIN_ALIVE while it is alive, or for an unconnected record.
// Tells a lost reader from a silent one after quorvin_recv gave
// QUORVIN_RECV_NOTHING.
int quorvin_lost(const quorvin_reader *reader);

// Results of quorvin_close.
inline constexpr int QUORVIN_CLOSED = 1;
inline constexpr int QUORVIN_NOTHING_TO_CLOSE = 0;

// Closes the record's descriptor and forgets the bytes received on it.
int quorvin_close(quorvin_reader *reader);
