#include "options.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <limits>

namespace sim {

const char *const VERSION = TAG_MONITOR_VERSION;
const char *const DEFAULT_BIND = READER_HOST;
const int DEFAULT_PORT = READER_PORT;

namespace {

constexpr std::uint64_t MAX_PORT = 65535;
constexpr std::uint64_t MAX_UINT64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MAX_DECIMAL_DIGITS = 20;

// Whole decimal numbers only: no sign, no blanks, no hexadecimal.
std::optional<std::uint64_t> parse_number(const std::string &text, std::uint64_t min,
                                          std::uint64_t max) {
    if (text.empty() || text.size() > MAX_DECIMAL_DIGITS) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (MAX_UINT64 - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string range_text(std::uint64_t min, std::uint64_t max) {
    if (max == MAX_UINT64) {
        return "a whole number, " + std::to_string(min) + " or more";
    }
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string bad_value(const std::string &what, const std::string &value,
                      const std::string &expected) {
    return "bad value '" + value + "' for " + what + ": expected " + expected;
}

// Parses value into *out, or returns the message naming the problem.
template <typename T>
std::string set_number(const std::string &what, const std::string &value, std::uint64_t min,
                       std::uint64_t max, T *out) {
    const auto number = parse_number(value, min, max);
    if (!number) {
        return bad_value(what, value, range_text(min, max));
    }
    *out = static_cast<T>(*number);
    return {};
}

struct FaultEntry {
    const char *name;
    const char *value_name; // nullptr for a fault that takes no value
    std::uint64_t min;
    std::uint64_t max;
    void (*set)(Faults &, std::uint64_t);
};

constexpr std::array<FaultEntry, 12> FAULTS = {{
    {"silent", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.silent = true; }},
    {"close-after", "N", 1, MAX_UINT64, [](Faults &f, std::uint64_t n) { f.close_after = n; }},
    {"reset", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.reset = true; }},
    {"garbage", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.garbage = true; }},
    {"drip", "MS", 1, MAX_PAUSE_MS,
     [](Faults &f, std::uint64_t ms) { f.drip_ms = static_cast<int>(ms); }},
    {"stall", "MS", 1, MAX_PAUSE_MS,
     [](Faults &f, std::uint64_t ms) { f.stall_ms = static_cast<int>(ms); }},
    {"oversize", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.oversize = true; }},
    {"zero-length", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.zero_length = true; }},
    {"bad-crc", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.bad_crc = true; }},
    {"noise", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.noise = true; }},
    {"long-frame", nullptr, 0, 0, [](Faults &f, std::uint64_t) { f.long_frame = true; }},
    {"cut", "MS", 1, MAX_PAUSE_MS,
     [](Faults &f, std::uint64_t ms) { f.cut_ms = static_cast<int>(ms); }},
}};

std::string set_fault(Faults &faults, const std::string &text) {
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    for (const FaultEntry &entry : FAULTS) {
        if (name != entry.name) {
            continue;
        }
        if (entry.value_name == nullptr) {
            if (equals != std::string::npos) {
                return "fault '" + name + "' takes no value";
            }
            entry.set(faults, 0);
            return {};
        }
        if (equals == std::string::npos) {
            std::string error = "fault '" + name + "' needs a value (";
            error += name;
            error += "=";
            error += entry.value_name;
            return error + ")";
        }
        std::uint64_t value = 0;
        std::string error = set_number("fault '" + name + "'", text.substr(equals + 1), entry.min,
                                       entry.max, &value);
        if (error.empty()) {
            entry.set(faults, value);
        }
        return error;
    }
    return "unknown fault '" + text + "'";
}

std::string set_bind(Options &options, const std::string &value) {
    in_addr address{};
    if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
        return bad_value("--bind", value, "a dotted-decimal IPv4 address");
    }
    options.bind = value;
    return {};
}

struct OptionEntry {
    const char *name;
    std::string (*set)(Options &, const std::string &);
};

constexpr std::array<OptionEntry, 7> OPTIONS = {{
    {"--bind", set_bind},
    {"--port", [](Options &o,
                  const std::string &v) { return set_number("--port", v, 0, MAX_PORT, &o.port); }},
    {"--tags", [](Options &o,
                  const std::string &v) { return set_number("--tags", v, 1, MAX_TAGS, &o.tags); }},
    {"--seed",
     [](Options &o, const std::string &v) {
         return set_number("--seed", v, 0, MAX_UINT64, &o.seed);
     }},
    {"--rate", [](Options &o,
                  const std::string &v) { return set_number("--rate", v, 0, MAX_RATE, &o.rate); }},
    {"--count",
     [](Options &o, const std::string &v) {
         return set_number("--count", v, 0, MAX_UINT64, &o.count);
     }},
    {"--fault", [](Options &o, const std::string &v) { return set_fault(o.faults, v); }},
}};

const OptionEntry *find_option(const std::string &name) {
    for (const OptionEntry &entry : OPTIONS) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    for (std::size_t i = 0; i < args.size() && result.error.empty(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            result.options.help = true;
            continue;
        }
        if (arg == "--log-reports") {
            result.options.log_reports = true;
            continue;
        }
        if (arg == "--version") {
            result.options.version = true;
            continue;
        }
        if (arg == "--") {
            // The simulator takes no operands, so anything after the end of
            // the options is as unexpected as it is without one.
            if (i + 1 < args.size()) {
                result.error = "unexpected argument '" + args[i + 1] + "'";
            }
            break;
        }
        if (arg == "--stamp") {
            result.options.stamp = true;
            continue;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionEntry *entry = find_option(name);
        if (name == "--log-reports" || name == "--help" || name == "--version" ||
            name == "--stamp") {
            result.error = "option '" + name + "' takes no value";
        } else if (entry == nullptr) {
            result.error = arg.starts_with("-") ? "unknown option '" + name + "'"
                                                : "unexpected argument '" + arg + "'";
        } else if (equals != std::string::npos) {
            result.error = entry->set(result.options, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            result.error = entry->set(result.options, args[++i]);
        } else {
            result.error = "option '" + name + "' needs a value";
        }
    }
    return result;
}

std::string usage() {
    return R"(usage: reader-sim [OPTION]...
Plays a UHF RFID reader on a TCP port: answers the monitor's commands and,
after command 0x97, sends tag reports. Serves one client at a time until
SIGINT or SIGTERM, then prints a summary on standard error.

Options:
  --bind ADDR       IPv4 address to listen on (default )" +
           std::string(DEFAULT_BIND) + R"()
  --port N          TCP port, 0 for any free one (default )" +
           std::to_string(DEFAULT_PORT) + R"()
  --tags N          tags in the population, 1 to )" +
           std::to_string(MAX_TAGS) + R"( (default 3)
  --seed S          seed of the tags, signal values and garbage (default 1)
  --rate R          reports per second, 0 to 100000; 0 = as fast as the
                    socket takes them (default 5)
  --count N         reports per connection, 0 = no end (default 0)
  --stamp           each report's EPC carries the time it was sent and its
                    number: bytes 6-13 CLOCK_MONOTONIC nanoseconds, 14-17
                    the count of reports before it on the connection (both
                    big-endian); the TID and signal are the tag's as usual
  --fault NAME[=V]  a fault to play; repeat for several (see below)
  --log-reports     log every frame sent (see below)
  -h, --help        this text
  --version         the program's name and version
  --                the end of the options

Once listening, prints "listening on ADDR:PORT" on standard output. Logs each
connection and each command received on standard error; bytes that were no
frame (a command whose CRC is wrong, say) are dropped, counted in the log and
not answered.

Frames, both ways: 00 LEN PAYLOAD CRC-HI CRC-LO. LEN counts the payload (1 to
255), whose first byte is the command code; the CRC (CRC-16, polynomial
0x8005, initial value 0) covers LEN and the payload.

Commands are split from the client's bytes as the monitor splits frames:
only a frame whose CRC checks is a command; anything else is dropped without
a reply, and a command left unfinished for 2000 ms is given up.
Replies: every command but 0x97 gets a reply with the same code:
  00 02 CODE 00 CRC-HI CRC-LO
Command 0x97 gets no reply: it starts the tag reports on the connection (the
first at once, then at --rate); a second 0x97 changes nothing.

Tag reports: code 0x97, LEN 31, 35 bytes in all (indices from the 00):
  0: 00  1: 1F  2: 97  3: antenna (01)  4-5: reserved (00 00)
  6-17: EPC  18-19: raw signal, big-endian, 2000 to 12000
  20: reserved (00)  21-32: TID  33-34: CRC
The reports go round the tags in turn. The tags' EPC, TID and signal level
depend only on --seed; everything sent depends only on the options.

Faults (combine freely):
  silent         read and log commands; never answer, never report
  close-after=N  close the connection (FIN) after N reports, then wait for
                 the next client
  reset          reset each connection at once (SO_LINGER 0, then close)
  garbage        before every frame, 1 to 8 bytes from the seeded generator;
                 never 00, so a receiver that drops bytes until a 00 still
                 finds every frame
  drip=MS        send everything one byte at a time, MS ms apart
  stall=MS       pause MS ms after the first 10 bytes of each report
  oversize       before each report, a frame too long for a 256-byte buffer:
                 00 FF 96, 254 filler bytes EE, CRC (57 B5); none of its bytes
                 after the start byte is 00, so a receiver that gives up on it
                 part way still finds the next frame
  zero-length    a stray 00 00 before every frame
  bad-crc        every report's CRC is wrong (low byte inverted)
  noise          before every frame (after garbage), 1 to 8 bytes that may
                 hold 00: a receiver that takes a 00 among them for a start
                 byte gets a frame whose CRC fails, within the bytes that
                 follow it without a pause (noise is drawn again otherwise)
  long-frame     before each report (after oversize), a frame of LEN 252 to
                 255, code 98, whose payload ends in 00 and has 00 four bytes
                 from its end, with a correct CRC: legal, but longer than a
                 256-byte buffer
  cut=MS         before each report (after long-frame), an extra report for a
                 tag of no population, with its last 25 bytes MS ms after its
                 first 10; a 00 in its bytes begins no frame that passes the
                 CRC, so a receiver that drops it at the pause loses nothing
                 else
The bytes outside frames come in this order: garbage, noise, zero-length.
Faults that draw (garbage, noise, long-frame, cut) have streams of their own
from --seed: the tags and signal values stay as they are without them.

--log-reports logs, on standard error, one line per frame as its last byte
leaves (or as the connection ends in its middle), and one per run of bytes
outside frames, in the order sent:
  sent report N [00 1F 97 ...] whole
  sent report N [...] cut by a MS ms pause after byte K
  sent report N [...] cut by the connection's end after K of M bytes
  sent frame [...] whole          (replies, oversize and long frames; cut
                                   as reports are)
  sent bytes [...]                (garbage, noise, zero-length)
N counts the connection's reports from 1; the brackets hold the bytes that
left. MS is the longest pause measured between two writes inside the frame,
K the bytes before it; a pause counts as a cut when it is longer than the
2000 ms a receiver waits for the next byte of a frame (drip, stall and cut
make them; a loaded machine can too).

Exit status: 0 when stopped by SIGINT or SIGTERM, 1 when it cannot start (it
cannot listen, setting up its signals fails, a closed standard descriptor
cannot be put on /dev/null, or the --help or --version text cannot be
written), 2 for a bad command line, 3 when serving fails: ppoll fails, or
accept4 fails for want of descriptors or memory for 30 s on end (tried again
after 0.1 s, doubling up to 1 s).
)";
}

} // namespace sim
