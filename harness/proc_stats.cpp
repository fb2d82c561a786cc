/*
 * Reads a process's figures from the text files and links under /proc/PID, opening them afresh on
 * each call and keeping nothing between calls. The process may end at any moment, so a file that
 * can't be opened yields a fallback value, not an exception.
 */
#include "proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace harness {

namespace {

std::string proc_path(pid_t pid, const char *name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

double cpu_seconds(pid_t pid) {
    std::ifstream stat(proc_path(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')'.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    // Fields from the third on; utime and stime are the 14th and 15th.
    constexpr int FIRST = 3;
    constexpr int UTIME = 14;
    constexpr int STIME = 15;
    // Skips the parenthesis and the space after it, so the first word read is field 3, the state.
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = FIRST; i <= STIME && fields >> field; ++i) {
        if (i >= UTIME) {
            ticks += std::stoull(field);
        }
    }
    // The kernel counts in clock ticks: 250 ticks at 100 a second give 2.5.
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream status(proc_path(pid, "status"));
    std::string key;
    long value = -1;
    constexpr std::streamsize LINE_MAX_BYTES = 1 << 16;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        // Drops the rest of the line, so that the next word read is a key again.
        status.ignore(LINE_MAX_BYTES, '\n');
    }
    return value;
}

Descriptors open_descriptors(pid_t pid) {
    Descriptors descriptors;
    std::error_code error;
    // With the error argument, a directory that can't be opened gives an empty loop and both
    // counts stay 0.
    for (const auto &entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
        ++descriptors.open;
        std::error_code link_error;
        // A descriptor closed since it was listed gives an empty target: counted as open, not as a
        // socket.
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        descriptors.sockets += target.string().starts_with("socket:") ? 1 : 0;
    }
    return descriptors;
}

pid_t first_child(pid_t pid) {
    // The children of the process's main thread, which is the one that forks.
    std::ifstream children(proc_path(pid, "task/") + std::to_string(pid) + "/children");
    pid_t child = -1;
    // With no children there is nothing to parse and child keeps its -1.
    children >> child;
    return child;
}

bool gone(pid_t pid) {
    std::ifstream stat(proc_path(pid, "stat"));
    if (!stat) {
        return true;
    }
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

} // namespace harness
