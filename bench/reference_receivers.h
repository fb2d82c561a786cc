// Three receivers that the end-to-end benchmark measures beside tag-monitor.
// Each connects and starts the reader as the monitor does and prints the same
// lines with the monitor's own code; only the way the bytes come in differs.
#pragma once

#include <optional>
#include <string_view>

enum class reference_receiver {
    // Wait for readiness with poll, then recv one byte: two calls a byte.
    literal,
    // recv one byte without waiting; poll only when nothing is there: the
    // least a one-byte receive can cost.
    floor,
    // Large recvs, frames split from its own buffer: what a receiver with a
    // read-ahead buffer would cost.
    ceiling,
};

std::optional<reference_receiver> reference_from_name(std::string_view name);
const char *reference_name(reference_receiver kind);

// Runs the receiver against the reader at host:port until the connection is
// lost. Returns the process's exit status: 0 when the stream ended, 1 when the
// first connect failed.
int run_reference(reference_receiver kind, const char *host, int port);
