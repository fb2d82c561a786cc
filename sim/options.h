// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char *PROGRAM = "reader-sim";
// The project's version, and where the simulator listens unless told
// otherwise: the reader address and port that the same build's monitor
// connects to, so that the two meet without options.
extern const char *const VERSION;
extern const char *const DEFAULT_BIND;
extern const int DEFAULT_PORT;

struct Faults {
    bool silent = false;
    std::uint64_t close_after = 0; // reports before the close; 0 = never
    bool reset = false;
    bool garbage = false;
    int drip_ms = 0;
    int stall_ms = 0;
    bool oversize = false;
    bool zero_length = false;
    bool bad_crc = false;
    bool noise = false;
    bool long_frame = false;
    int cut_ms = 0; // 0 = no extra reports cut in two
};

struct Options {
    std::string bind = DEFAULT_BIND;
    int port = DEFAULT_PORT;
    int tags = 3;
    std::uint64_t seed = 1;
    int rate = 5;            // reports per second; 0 = as fast as the socket takes them
    std::uint64_t count = 0; // reports per connection; 0 = no end
    Faults faults;
    bool log_reports = false;
    bool stamp = false; // each report's EPC carries its send time and number
    bool help = false;
    bool version = false;
};

inline constexpr int MAX_TAGS = 100000;
inline constexpr int MAX_RATE = 100000;
inline constexpr int MAX_PAUSE_MS = 60000;

struct ParseResult {
    Options options;
    std::string error; // empty when the command line was good
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '=' ("--port 0", "--port=0"); "--" ends them.
ParseResult parse_options(const std::vector<std::string> &args);

std::string usage();

} // namespace sim
