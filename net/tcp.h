// TCP transport: an IPv4 connect with a time-out, reads that wait a bounded
// number of milliseconds, and writes that can't end the process by SIGPIPE.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

// Connects to host:port (dotted-decimal IPv4, no name lookup), waiting at most
// timeout_s whole seconds. Returns the connected descriptor (never 0); 0 when
// the connect failed or timed out (the socket is closed, errno holds the
// cause); -1 when no socket could be created.
int tcp_open(const char *host, int port, int timeout_s);

// Connects fd to addr (an IPv4 address), waiting at most *timeout (no limit
// when null). Returns 0 connected, 1 timed out (errno ETIMEDOUT), -1 failed
// (errno holds the cause). The descriptor's file status flags are put back.
int tcp_connect_timeout(int fd, const sockaddr *addr, timeval *timeout);

// True when the socket reports no pending error; reading it clears it.
bool tcp_connected(int fd);

// 0 when fd is not an open descriptor, 1 otherwise.
int fd_check(int fd);

// One write of the data, repeated only after EINTR. Returns the count written,
// 0 when fd is not open (nothing written), -1 with errno on failure. A broken
// connection gives EPIPE and never a SIGPIPE that could end the process.
ssize_t tcp_write(int fd, const void *data, size_t length);

// Waits at most wait_ms for fd to turn readable, then reads once (with recv
// when use_recv is set, read otherwise). Returns the count read; 0 when the
// wait expired or failed, or at the end of the stream; -1 when the read failed.
// With recv, bytes already waiting (or the end of the stream) are taken by a
// receive that does not wait, before any wait: one system call instead of two.
ssize_t readrecv_to(int fd, void *buffer, size_t length, int wait_ms, bool use_recv);
ssize_t read_to(int fd, void *buffer, size_t length, int wait_ms);
ssize_t recv_to(int fd, void *buffer, size_t length, int wait_ms);

// Turns on TCP keepalive: the first probe after idle_s seconds of silence,
// then every interval_s seconds; after `probes` unanswered probes the
// connection fails with ETIMEDOUT. Returns 0, or -1 with errno.
int tcp_keepalive(int fd, int idle_s, int interval_s, int probes);

// 1 when the peer has ended the stream or the connection has failed (reset,
// keepalive time-out), 0 while it is alive. Takes no byte and never waits.
int tcp_stream_ended(int fd);

// tcflush(fd, TCOFLUSH): -1 with ENOTTY on a socket.
int tcp_flush(int fd);
