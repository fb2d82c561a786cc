#include "log.h"

#include "options.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

void log_line(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

} // namespace sim
