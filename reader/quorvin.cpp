#include "quorvin.h"

#include "frame.h"
#include "lines.h"
#include "tcp.h"
#include "waits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

bool connected(const quorvin_reader *reader) {
    return reader != nullptr && reader->fd > 0;
}

} // namespace

static_assert(QUORVIN_OPEN_FAILED == TCP_OPEN_FAILED &&
                  QUORVIN_OPEN_NO_SOCKET == TCP_OPEN_NO_SOCKET,
              "the record's fd keeps tcp_open's failure results");

int quorvin_open(quorvin_reader *reader, const char *host, int port) {
    if (reader == nullptr || connected(reader)) {
        return QUORVIN_OPEN_FAILED;
    }
    // A reconnect passes the record's own host.
    if (host != reader->host) {
        std::snprintf(reader->host, sizeof reader->host, "%s", host);
    }
    reader->port = port;
    reader->splitter = {};
    reader->fd = tcp_open(reader->host, reader->port, QUORVIN_CONNECT_TIMEOUT_S);
    if (reader->fd == TCP_OPEN_FAILED || reader->fd == TCP_OPEN_NO_SOCKET) {
        return reader->fd;
    }
    // Without keepalive a reader that loses power while no tag is in its
    // field would never be noticed: a silent connection looks alive for ever.
    // Keepalive does not probe while sent data waits for its acknowledgement:
    // the user time-out covers a reader gone before it acknowledged the
    // start-up commands. Set once connected, so that it leaves the connect be.
    if (tcp_keepalive(reader->fd, QUORVIN_KEEPALIVE_IDLE_S, QUORVIN_KEEPALIVE_INTERVAL_S,
                      QUORVIN_KEEPALIVE_PROBES) != 0 ||
        tcp_user_timeout(reader->fd, QUORVIN_USER_TIMEOUT_MS) != 0) {
        const int saved = errno;
        close(reader->fd);
        errno = saved;
        reader->fd = QUORVIN_OPEN_FAILED;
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
        return QUORVIN_SEND_NOTHING;
    }
    std::uint8_t frame[QUORVIN_FRAME_BUFFER_SIZE] = {};
    const int length = quorvin_compose(text, frame, sizeof frame);
    if (length <= QUORVIN_FRAME_OVERHEAD) {
        return QUORVIN_SEND_NOTHING;
    }
    const int result = static_cast<int>(tcp_write(reader->fd, frame, static_cast<size_t>(length)));
    std::printf("%s%i%s", QUORVIN_LINE_SEND, result, QUORVIN_LINE_BYTES);
    quorvin_dump(frame, length);
    return result;
}

int quorvin_recv(quorvin_reader *reader, std::uint8_t *buffer, int size) {
    if (!connected(reader)) {
        return QUORVIN_NOT_CONNECTED;
    }
    if (buffer == nullptr || size <= QUORVIN_FRAME_OVERHEAD) {
        return QUORVIN_RECV_BAD_BUFFER;
    }
    quorvin_splitter &splitter = reader->splitter;
    const int longest = std::min(size - 1, QUORVIN_FRAME_MAX);
    int result = quorvin_split_next(&splitter, longest);
    while (result == QUORVIN_SPLIT_NEED_MORE) {
        std::uint8_t byte = 0;
        const ssize_t got = recv_to(reader->fd, &byte, 1, quorvin_byte_wait_ms);
        if (got == TCP_READ_NOTHING || got == TCP_READ_FAILED) {
            // The partial frame stays in the buffer, as it was received.
            const int partial = std::min(quorvin_split_candidate_length(&splitter), size - 1);
            std::copy_n(quorvin_split_candidate(&splitter), partial, buffer);
            quorvin_split_abandon(&splitter);
            return QUORVIN_RECV_NOTHING;
        }
        result = quorvin_split_feed(&splitter, byte, longest);
    }
    const std::uint8_t *frame = quorvin_split_frame(&splitter);
    if (result == QUORVIN_SPLIT_TOO_LONG) {
        // What fits is stored; the buffer's last byte is never written.
        std::copy_n(frame, size - 1, buffer);
        return QUORVIN_RECV_TOO_LONG;
    }
    std::copy_n(frame, result, buffer);
    return result;
}

int quorvin_lost(const quorvin_reader *reader) {
    if (!connected(reader) || quorvin_split_waiting(&reader->splitter)) {
        return QUORVIN_ALIVE;
    }
    return tcp_stream_ended(reader->fd) == TCP_STREAM_ENDED ? QUORVIN_LOST : QUORVIN_ALIVE;
}

int quorvin_close(quorvin_reader *reader) {
    if (!connected(reader)) {
        return QUORVIN_NOTHING_TO_CLOSE;
    }
    close(reader->fd);
    reader->fd = 0;
    reader->splitter = {};
    return QUORVIN_CLOSED;
}
