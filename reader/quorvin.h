// The reader record and its operations: connect, the start-up sequence,
// sending one command with its SEND line, and receiving one frame.
#pragma once

#include <array>
#include <cstdint>

struct quorvin_reader {
    char host[16]; // dotted-decimal IPv4, NUL-terminated
    int port;
    int fd; // above 0: connected and owned by the record
};

inline constexpr int QUORVIN_CONNECT_TIMEOUT_S = 5;
inline constexpr int QUORVIN_BYTE_WAIT_MS = 2000;
// A reader that lost power or its cable is noticed after about 10 + 3 * 5 s.
inline constexpr int QUORVIN_KEEPALIVE_IDLE_S = 10;
inline constexpr int QUORVIN_KEEPALIVE_INTERVAL_S = 5;
inline constexpr int QUORVIN_KEEPALIVE_PROBES = 3;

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

// Connects a record that is not connected, with TCP keepalive on. Returns
// the new fd: above 0 when connected; 0 for a null or connected record, or a
// failed connect; -1 when no socket could be created.
int quorvin_open(quorvin_reader *reader, const char *host, int port);

// Sends the start-up sequence; failures of single commands are ignored. Returns 0.
int quorvin_init(quorvin_reader *reader);

// Composes the hexadecimal command text into a frame, writes it and prints its
// SEND line. Returns the write's result, or 0 when nothing was sent.
int quorvin_send(quorvin_reader *reader, const char *text);

// Receives one frame into buffer[0..n-1] and returns n (LEN + 4, at most
// size - 1), or one of the QUORVIN_* results above.
int quorvin_recv(quorvin_reader *reader, std::uint8_t *buffer, int size);

// 1 when the connected record's stream has ended or failed, so that nothing
// more can arrive on it; 0 while it is alive, or for an unconnected record.
// Tells a lost reader from a silent one after quorvin_recv gave
// QUORVIN_RECV_NOTHING.
int quorvin_lost(const quorvin_reader *reader);

// Closes the record's descriptor. Returns 1 when one was closed, 0 otherwise.
int quorvin_close(quorvin_reader *reader);
