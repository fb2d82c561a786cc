// TCP transport: an IPv4 connect with a time-out, reads that wait a bounded
// number of milliseconds, and writes that can't end the process by SIGPIPE.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

// Results of tcp_open besides the connected descriptor (never 0).
inline constexpr int TCP_OPEN_FAILED = 0; // failed or timed out; socket closed, errno the cause
inline constexpr int TCP_OPEN_NO_SOCKET = -1;

// Connects to host:port (dotted-decimal IPv4, no name lookup), waiting at most
// timeout_s whole seconds.
int tcp_open(const char *host, int port, int timeout_s);

// Results of tcp_connect_timeout.
inline constexpr int TCP_CONNECT_DONE = 0;
inline constexpr int TCP_CONNECT_TIMED_OUT = 1; // errno ETIMEDOUT; the connect is still under way
inline constexpr int TCP_CONNECT_FAILED = -1;   // errno holds the cause

// Connects fd to addr (an IPv4 address), waiting at most *timeout (no limit
// when null). The descriptor's file status flags are put back.
int tcp_connect_timeout(int fd, const sockaddr *addr, timeval *timeout);

// True when the socket reports no pending error; reading it clears it.
// Part of the transport for completeness: neither program calls it.
bool tcp_connected(int fd);

// Results of fd_check.
inline constexpr int FD_CLOSED = 0;
inline constexpr int FD_OPEN = 1;

// FD_CLOSED when fd is not an open descriptor, FD_OPEN otherwise.
int fd_check(int fd);

// One write of the data, repeated only after EINTR. Returns the count written,
// TCP_WRITE_FD_CLOSED when fd is not open (nothing written), TCP_WRITE_FAILED
// with errno on failure. A broken connection gives EPIPE and never a SIGPIPE
// that could end the process.
inline constexpr ssize_t TCP_WRITE_FD_CLOSED = 0;
inline constexpr ssize_t TCP_WRITE_FAILED = -1;
ssize_t tcp_write(int fd, const void *data, size_t length);

// Results of the timed reads besides a count of bytes.
inline constexpr ssize_t TCP_READ_NOTHING = 0; // wait expired or failed, or end of stream
inline constexpr ssize_t TCP_READ_FAILED = -1; // errno from read or recv

// Waits at most wait_ms for fd to turn readable, then reads once (with recv
// when use_recv is set, read otherwise). Returns the count read, or one of the
// results above. With recv, bytes already waiting (or the end of the stream)
// are taken by a receive that does not wait, before any wait: one system call
// instead of two.
ssize_t readrecv_to(int fd, void *buffer, size_t length, int wait_ms, bool use_recv);
// With read: part of the transport for completeness; neither program calls it.
ssize_t read_to(int fd, void *buffer, size_t length, int wait_ms);
ssize_t recv_to(int fd, void *buffer, size_t length, int wait_ms);

// Turns on TCP keepalive: the first probe after idle_s seconds of silence,
// then every interval_s seconds; after `probes` unanswered probes the
// connection fails with ETIMEDOUT. Returns 0, or -1 with errno.
int tcp_keepalive(int fd, int idle_s, int interval_s, int probes);

// Sets TCP_USER_TIMEOUT: data sent and left unacknowledged for timeout_ms
// fails the connection with ETIMEDOUT, where keepalive never probes (it does
// not run while sent data waits for its acknowledgement). Set on a connected
// socket: set before the connect, it would also cut the connect short.
// Returns 0, or -1 with errno.
int tcp_user_timeout(int fd, int timeout_ms);

// Results of tcp_stream_ended.
inline constexpr int TCP_STREAM_ALIVE = 0;
inline constexpr int TCP_STREAM_ENDED = 1;

// TCP_STREAM_ENDED when the peer has ended the stream or the connection has
// failed (reset, keepalive time-out), TCP_STREAM_ALIVE while it is alive.
// Takes no byte and never waits.
int tcp_stream_ended(int fd);

// tcflush(fd, TCOFLUSH): discards output not yet sent to a terminal. Part of
// the transport for completeness (neither program calls it): a socket is no
// terminal, so on the transport's own sockets it only fails, with ENOTTY.
int tcp_flush(int fd);
