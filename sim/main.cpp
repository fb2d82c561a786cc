#include "options.h"
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// With a standard descriptor closed, the listener or a client's socket would
// take its number, and the log or the "listening" line would go into a
// client's stream. Returns false when /dev/null cannot be opened.
bool guard_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (!guard_standard_descriptors()) {
        std::fprintf(stderr, "%s: open /dev/null: %s\n", sim::PROGRAM, std::strerror(errno));
        return sim::EXIT_CANNOT_START;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    const sim::ParseResult parsed = sim::parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s; try '%s --help'\n", sim::PROGRAM, parsed.error.c_str(),
                     sim::PROGRAM);
        return sim::EXIT_BAD_USAGE;
    }
    if (parsed.options.help) {
        std::fputs(sim::usage().c_str(), stdout);
        return 0;
    }
    if (parsed.options.version) {
        std::printf("%s %s\n", sim::PROGRAM, sim::VERSION);
        return 0;
    }
    return sim::run_server(parsed.options);
}
