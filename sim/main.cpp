#include "options.h"
#include "server.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv) {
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
