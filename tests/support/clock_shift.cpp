// An LD_PRELOAD shim that shifts CLOCK_REALTIME by the milliseconds written
// in the file TAG_MONITOR_CLOCK_SHIFT_FILE names, read at every call, so that
// a test can step the wall clock of a real program while it runs. The
// monotonic clock is left alone. Built by the project: Debian's faketime is
// for amd64 only, and the suite also runs emulated for arm64.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec *);

long long shift_ms() {
    const char *path = std::getenv("TAG_MONITOR_CLOCK_SHIFT_FILE");
    if (path == nullptr) {
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::array<char, 32> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    return n > 0 ? std::strtoll(text.data(), nullptr, 10) : 0;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *time) {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = real(clock, time);
    if (rc != 0 || clock != CLOCK_REALTIME) {
        return rc;
    }
    long long ns = static_cast<long long>(time->tv_sec) * 1'000'000'000LL + time->tv_nsec + shift_ms() * 1'000'000LL;
    time->tv_sec = static_cast<time_t>(ns / 1'000'000'000LL);
    time->tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
    return rc;
}
