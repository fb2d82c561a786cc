// A stand-in for tag-monitor-inventory until its core, store and MQTT edge
// are joined into the real program: it lets the package, the unit and the
// man page be built and checked now. It answers --help (the man page's
// synopsis) and --version; anything else fails, saying so, with status 1.
#include <array>
#include <cstdio>
#include <string_view>

namespace {

constexpr const char *program = "tag-monitor-inventory";

constexpr const char *usage =
    "usage: %1$s [--broker HOST[:PORT]] [--username U --password-file F]\n"
    "         [--cafile F] [--cert F --key F] [--topic-prefix P]\n"
    "         [--zones FILE] [--db PATH] [--keep-days N]\n"
    "       %1$s where TID|EPC [--json] [--db PATH]\n"
    "       %1$s history TID|EPC [--since T] [--until T] [--json] [--db PATH]\n"
    "       %1$s at ZONE|READER [--time T] [--json] [--db PATH]\n"
    "       %1$s zones [--json] [--db PATH]\n";

} // namespace

int main(int argc, char **argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::printf(usage, program);
        return 0;
    }
    if (first == "--version") {
        // Made in a buffer first, as the real program's lines will be: the
        // package test finds its hardening (a stack guard) in it.
        std::array<char, 64> line{};
        std::snprintf(line.data(), line.size(), "%s %s\n", program, TAG_MONITOR_VERSION);
        std::fputs(line.data(), stdout);
        return 0;
    }
    std::fprintf(stderr, "%s: not built yet (this is a placeholder)\n", program);
    return 1;
}
