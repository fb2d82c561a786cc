// A stand-in for tag-monitor-inventory until its core, store and MQTT edge
// are joined into the real program: it lets the package, the unit and the
// man page be built and checked now. It answers --help (the man page's
// synopsis) and --version; anything else fails, saying so, with status 1.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: tag-monitor-inventory [--broker HOST[:PORT]] [--username U --password-file F]\n"
    "                             [--cafile F] [--cert F --key F] [--topic-prefix P]\n"
    "                             [--zones FILE] [--db PATH] [--keep-days N]\n"
    "       tag-monitor-inventory where TID|EPC [--json] [--db PATH]\n"
    "       tag-monitor-inventory history TID|EPC [--since T] [--until T] [--json] [--db PATH]\n"
    "       tag-monitor-inventory at ZONE|READER [--time T] [--json] [--db PATH]\n"
    "       tag-monitor-inventory zones [--json] [--db PATH]\n";

} // namespace

int main(int argc, char **argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }
    if (first == "--version") {
        std::puts("tag-monitor-inventory " TAG_MONITOR_VERSION);
        return 0;
    }
    std::fputs("tag-monitor-inventory: not built yet (this is a placeholder)\n", stderr);
    return 1;
}
