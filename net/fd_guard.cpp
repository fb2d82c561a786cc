#include "fd_guard.h"

#include "tcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int fd_guard_standard() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd_check(fd) == FD_OPEN) {
            continue;
        }
        // The lowest free descriptor: this one, as those below are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
                errno = EBADF;
            }
            return FD_GUARD_FAILED;
        }
    }
    return FD_GUARD_DONE;
}
