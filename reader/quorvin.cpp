#include "quorvin.h"

#include "frame.h"
#include "tcp.h"

#include <unistd.h>

#include <cstdio>

namespace {

bool connected(const quorvin_reader *reader) {
    return reader != nullptr && reader->fd > 0;
}

} // namespace

int quorvin_open(quorvin_reader *reader, const char *host, int port) {
    if (reader == nullptr || reader->fd > 0) {
        return 0;
    }
    std::snprintf(reader->host, sizeof reader->host, "%s", host);
    reader->port = port;
    reader->fd = tcp_open(reader->host, reader->port, QUORVIN_CONNECT_TIMEOUT_S);
    if (reader->fd > 0) {
        // Without it a reader that loses power while no tag is in its field
        // would never be noticed: a silent connection looks alive for ever.
        tcp_keepalive(reader->fd, QUORVIN_KEEPALIVE_IDLE_S, QUORVIN_KEEPALIVE_INTERVAL_S,
                      QUORVIN_KEEPALIVE_PROBES);
    }
    return reader->fd;
}

int quorvin_init(quorvin_reader *reader) {
    if (!connected(reader)) {
        return 0;
    }
    for (const char *command : QUORVIN_STARTUP_COMMANDS) {
        quorvin_send(reader, command);
    }
    return 0;
}

int quorvin_send(quorvin_reader *reader, const char *text) {
    if (!connected(reader)) {
        return 0;
    }
    std::uint8_t frame[QUORVIN_FRAME_BUFFER_SIZE] = {};
    const int length = quorvin_compose(text, frame, sizeof frame);
    if (length <= QUORVIN_FRAME_OVERHEAD) {
        return 0;
    }
    const int result = static_cast<int>(tcp_write(reader->fd, frame, static_cast<size_t>(length)));
    std::printf("SEND [%i] => ", result);
    quorvin_dump(frame, length);
    return result;
}

// Takes the socket's bytes one at a time, so that nothing past the frame is
// consumed: bytes before a 0x00 start byte are dropped, the next byte is LEN,
// and LEN + 2 more complete the frame.
int quorvin_recv(quorvin_reader *reader, std::uint8_t *buffer, int size) {
    if (!connected(reader)) {
        return QUORVIN_NOT_CONNECTED;
    }
    if (buffer == nullptr || size <= QUORVIN_FRAME_OVERHEAD) {
        return QUORVIN_RECV_BAD_BUFFER;
    }
    int stored = 0;
    int length = 0;
    for (;;) {
        std::uint8_t byte = 0;
        if (recv_to(reader->fd, &byte, 1, QUORVIN_BYTE_WAIT_MS) <= 0) {
            return QUORVIN_RECV_NOTHING;
        }
        if (stored == 0) {
            if (byte == 0x00) {
                buffer[stored++] = byte;
            }
        } else if (stored == 1) {
            // Every frame carries at least its command code, so a zero here
            // is no length but the start byte of the frame that follows.
            if (byte != 0x00) {
                buffer[stored++] = byte;
                length = byte;
            }
        } else if (stored + 1 >= size) {
            return QUORVIN_RECV_TOO_LONG;
        } else {
            buffer[stored++] = byte;
            if (stored == length + QUORVIN_FRAME_OVERHEAD) {
                return stored;
            }
        }
    }
}

int quorvin_lost(const quorvin_reader *reader) {
    return connected(reader) ? tcp_stream_ended(reader->fd) : 0;
}

int quorvin_close(quorvin_reader *reader) {
    if (!connected(reader)) {
        return 0;
    }
    close(reader->fd);
    reader->fd = 0;
    return 1;
}
