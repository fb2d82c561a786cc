// What /proc says of a process: CPU time, resident memory, open descriptors.
#pragma once

#include <sys/types.h>

namespace harness {

// User plus system CPU time so far, in seconds; 0 when it can't be read.
double cpu_seconds(pid_t pid);

// Resident memory in KiB; -1 when it can't be read.
long rss_kib(pid_t pid);

struct Descriptors {
    int open = 0;
    int sockets = 0;
};
Descriptors open_descriptors(pid_t pid);

// The first child of a process (a program that runs another, such as the
// MQTT bridge its monitor); -1 when it has none or it can't be read.
pid_t first_child(pid_t pid);

// Whether a process has ended: no such process, or a zombie that nobody has
// reaped yet.
bool gone(pid_t pid);

} // namespace harness
