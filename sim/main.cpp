#include "options.h"
#include "server.h"

#include "fd_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text of --help or --version, which is lost unless it reaches standard
// output whole: exit 0 only when it did.
int print_text(const std::string &text) {
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: write to standard output: %s\n", sim::PROGRAM,
                     std::strerror(errno));
        return sim::EXIT_CANNOT_START;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // With a standard descriptor closed, the listener or a client's socket
    // would take its number, and the log or the "listening" line would go
    // into a client's stream.
    if (fd_guard_standard() != FD_GUARD_DONE) {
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
        return print_text(sim::usage());
    }
    if (parsed.options.version) {
        return print_text(std::string(sim::PROGRAM) + " " + sim::VERSION + "\n");
    }
    return sim::run_server(parsed.options);
}
