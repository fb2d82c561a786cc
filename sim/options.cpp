/*
 * Turns the simulator's command line into an Options record or one error text, and holds the help
 * text. parse_options builds a table of rows, each with a setter bound to a field of the result,
 * and lets common::parse_options run them over the arguments. The --fault row leads to a second
 * table, FAULTS, searched by name, so that one option can carry many settings. The setters report
 * a bad value through an Outcome, whose text ends up in ParseResult::error. The help text is kept
 * apart from both tables, so a new option or fault needs its lines in usage() as well.
 */
#include "options.h"

#include <arpa/inet.h>

#include "option_grammar.h"

#include <array>
#include <cstdint>

namespace sim {

const char *const VERSION = TAG_MONITOR_VERSION;
// usage() prints this and DEFAULT_PORT as the defaults of --bind and --port, so the help follows
// when they change.
const char *const DEFAULT_BIND = READER_HOST;
const int DEFAULT_PORT = READER_PORT;

namespace {

using common::Error;
using common::Ok;
using common::Outcome;

constexpr std::uint64_t MAX_PORT = 65535;
constexpr std::uint64_t MAX_UINT64 = common::NO_MAXIMUM;

// One fault that --fault can name. A null value_name decides that a value is refused, and min and
// max then go unused; otherwise they are the limits handed to common::set_number.
struct FaultEntry {
    const char *name;
    const char *value_name; // nullptr for a fault that takes no value
    std::uint64_t min;
    std::uint64_t max;
    // Runs only after the value has been accepted, and gets 0 for a fault without one. A plain
    // function pointer is enough because the lambdas in the table capture nothing, which also lets
    // the table be constexpr.
    void (*set)(Faults &, std::uint64_t);
};

// The size must match the number of entries: a larger one would leave entries with a null name,
// which the comparison in set_fault cannot take, while a smaller one does not compile. The setters
// for drip, stall and cut narrow their value to int, so MAX_PAUSE_MS has to fit an int.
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

// Handles the text of one --fault. Repeated options add up in the same Faults record: a switch
// once on stays on, and a later value replaces the earlier one of the same fault, so drip=5 and
// then drip=20 leaves 20.
Outcome set_fault(Faults &faults, const std::string &text) {
    // Only the first equals sign splits the text: drip=50 gives the name drip and the value 50.
    // Without one, find returns npos and substr takes the whole text as the name.
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    for (const FaultEntry &entry : FAULTS) {
        if (name != entry.name) {
            continue;
        }
        if (entry.value_name == nullptr) {
            // Tests for the sign, not for a value behind it, so "silent=" is refused just as
            // "silent=1" is.
            if (equals != std::string::npos) {
                return Error{"fault '" + name + "' takes no value"};
            }
            entry.set(faults, 0);
            return Ok{};
        }
        if (equals == std::string::npos) {
            // For a bare "drip" this gives: fault 'drip' needs a value (drip=MS).
            std::string error = "fault '" + name + "' needs a value (";
            error += name;
            error += "=";
            error += entry.value_name;
            return Error{error + ")"};
        }
        // Parsed into a local first, so that a refused value leaves the Faults record as it was.
        // An empty value, as in "drip=", also goes to set_number, which gets the fault's name for
        // its message.
        std::uint64_t value = 0;
        Outcome set = common::set_number("fault '" + name + "'", text.substr(equals + 1), entry.min, entry.max,
                                         &value);
        if (set) {
            entry.set(faults, value);
        }
        return set;
    }
    // Reached when no entry has the name. The message quotes the whole text, value included, as
    // the user typed it.
    return Error{"unknown fault '" + text + "'"};
}

// inet_pton serves only as a check: it takes four decimal parts and no host names, and the parsed
// address is thrown away. What is stored is the text itself, and only once it has passed, so a bad
// value leaves the earlier one in place.
Outcome set_bind(Options &options, const std::string &value) {
    in_addr address{};
    if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
        return Error{common::bad_value("--bind", value, "a dotted-decimal IPv4 address")};
    }
    options.bind = value;
    return Ok{};
}

// Each row's setter holds a reference to o, so the rows must not be used after the record is gone.
// The -h and --help rows share one field, so either spelling has the same effect. Port 0 is
// allowed, since it asks for any free port, whereas --tags starts at 1 because the reports go
// round the population and need at least one tag.
std::vector<common::OptionRow> rows(Options &o) {
    return {
        {"--bind", "ADDR", [&o](const std::string &v) { return set_bind(o, v); }},
        {"--port", "N", [&o](const std::string &v) { return common::set_number("--port", v, 0, MAX_PORT, &o.port); }},
        {"--tags", "N", [&o](const std::string &v) { return common::set_number("--tags", v, 1, MAX_TAGS, &o.tags); }},
        {"--seed", "S", [&o](const std::string &v) { return common::set_number("--seed", v, 0, MAX_UINT64, &o.seed); }},
        {"--rate", "R", [&o](const std::string &v) { return common::set_number("--rate", v, 0, MAX_RATE, &o.rate); }},
        {"--count", "N",
         [&o](const std::string &v) { return common::set_number("--count", v, 0, MAX_UINT64, &o.count); }},
        {"--fault", "NAME[=V]", [&o](const std::string &v) { return set_fault(o.faults, v); }},
        common::switch_row("--stamp", &o.stamp),
        common::switch_row("--log-reports", &o.log_reports),
        common::switch_row("-h", &o.help),
        common::switch_row("--help", &o.help),
        common::switch_row("--version", &o.version),
    };
}

} // namespace

// An empty error means success. The setters write straight into result.options, so after an error
// the record may already hold some of the values given; the caller must look at error before it
// uses the options, as main does.
ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    // The rows are a temporary that ends with this declaration, so no setter still refers to
    // result.options when result is returned.
    if (const common::Outcome parsed = common::parse_options(rows(result.options), args); !parsed) {
        result.error = parsed.error().text;
    }
    return result;
}

// Only the defaults of --bind and --port and the upper limit of --tags are filled in from
// constants. The other figures are typed into the text and have to be changed by hand along with
// the code: the remaining defaults, the limit of --rate, the report's layout, and the oversize
// frame's CRC, which depends on its code, filler and length.
std::string usage() {
    // The text is raw string pieces joined to the filled-in values. A closing parenthesis directly
    // followed by a double quote ends a piece, so that pair cannot appear in the text itself. The
    // pieces after a default begin with the parenthesis that closes "(default". The std::string
    // conversions are needed too, as two character pointers cannot be added.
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
