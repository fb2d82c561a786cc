// Keeps descriptors 0, 1 and 2 taken, for programs that may be started with
// one of them closed: the next socket or file would otherwise take its number,
// and whatever the program writes to standard output or error would go there.
#pragma once

// Results of fd_guard_standard.
inline constexpr int FD_GUARD_DONE = 0;
inline constexpr int FD_GUARD_FAILED = -1; // errno from open: /dev/null missing, no descriptor left

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program
// that gets FD_GUARD_FAILED must not go on: one of them is still closed.
int fd_guard_standard();
