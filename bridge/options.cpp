/*
 * Turns the bridge's arguments into Options or an error text, and builds the help. A table ties
 * option names to setters that write into the Options, and the broker's own rows join it. The
 * common parser works through the table; once it has succeeded, the broker's options are checked
 * together. The setters for names check a whole value before storing it, since it ends up in
 * topics and in the client id.
 */
#include "options.h"

#include "option_grammar.h"

#include <algorithm>
#include <utility>

namespace bridge {

const char *const VERSION = TAG_MONITOR_VERSION;
const char *const DEFAULT_READER_NAME = READER_HOST;

namespace {

using common::Error;
using common::Ok;
using common::Outcome;
using common::OptionRow;

// In bytes. The reader's name may have 64 and the topic prefix four times that, 256; the error
// text for --reader-name repeats the 64 by hand.
constexpr std::size_t MAX_NAME = 64;
constexpr std::size_t PATH_MAX_BYTES = 4000; // a directory, with room for the file's name

// Compares with ASCII ranges, so the answer does not depend on the locale and the bytes of a UTF-8
// letter are refused. '/' is not among them, which keeps a name to a single topic level.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

Outcome set_reader_name(Options &o, const std::string &value) {
    if (value.empty() || value.size() > MAX_NAME || !std::all_of(value.begin(), value.end(), name_char)) {
        return Error{common::bad_value("--reader-name", value, "1 to 64 letters, digits, '-', '_' or '.'")};
    }
    o.reader_name = value;
    return Ok{};
}

// Takes "a/b" and refuses "/a", "a/" and "a//b", each of which has an empty level. The test for an
// empty value comes first, because front() and back() need at least one character.
Outcome set_topic_prefix(Options &o, const std::string &value) {
    const bool wildcard_or_control =
        std::any_of(value.begin(), value.end(), [](char c) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as control characters, and a prefix in UTF-8 would be refused.
            return c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20;
        });
    // A topic beginning with '$' is the broker's own ($SYS): it takes no
    // publishes from clients and drops them without a word.
    if (value.empty() || value.size() > MAX_NAME * 4 || wildcard_or_control || value.front() == '$' ||
        value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos) {
        return Error{common::bad_value("--topic-prefix", value,
                                       "topic levels joined by '/', without '+', '#', a leading '$' or empty levels")};
    }
    o.topic_prefix = value;
    return Ok{};
}

// The bridge's table; from is where the options being read come from
// (--options-from), for errors.
std::vector<OptionRow> rows(Options &o, std::string &from) {
    // The setters keep references to o and from, so both must outlive the table.
    std::vector<OptionRow> rows = {
        common::text_row("--monitor", "PATH", &o.monitor),
        {"--topic-prefix", "P", [&o](const std::string &v) { return set_topic_prefix(o, v); }},
        {"--reader-name", "NAME", [&o](const std::string &v) { return set_reader_name(o, v); }},
        {"--leave-after", "SECONDS",
         [&o](const std::string &v) {
             return common::set_number("--leave-after", v, 1, MAX_LEAVE_AFTER_S, &o.leave_after_s);
         }},
        {"--qos", "0|1|2", [&o](const std::string &v) { return common::set_number("--qos", v, 0, 2, &o.qos); }},
        {"--queue", "N",
         [&o](const std::string &v) { return common::set_number("--queue", v, 1, MAX_QUEUE, &o.queue); }},
        common::text_row("--spool-dir", "DIR", &o.spool_dir, PATH_MAX_BYTES),
        {"--spool-max", "MB",
         [&o](const std::string &v) {
             // Unlike --queue, 0 is a value here: it turns the spool off. The largest, 1000000 MB,
             // times SPOOL_MB is 10^12 bytes, which 64 bits hold easily.
             return common::set_number("--spool-max", v, 0, MAX_SPOOL_MAX_MB, &o.spool_max_mb);
         }},
        {"--options-from", "WHERE",
         [&from](const std::string &v) -> Outcome {
             // A later --options-from replaces an earlier one, and an empty value removes the name
             // from errors again.
             from = v;
             return Ok{};
         }},
        common::switch_row("--help", &o.help),
        common::switch_row("-h", &o.help),
        common::switch_row("--version", &o.version),
    };
    for (OptionRow &row : common::broker_option_rows(&o.broker)) {
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

// Options read before a bad one stay set in the result, so error must be looked at before options
// is used.
ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    std::string from;
    const common::Outcome parsed = common::parse_options(rows(result.options, from), args);
    if (!parsed) {
        result.error = parsed.error().text;
        if (!from.empty()) {
            result.error += " (in " + from + ")";
        }
        return result;
    }
    // This looks at the broker's options as a whole, after the last argument, so its error names
    // no --options-from source.
    if (const common::Outcome checked = common::check_broker_options(result.options.broker); !checked) {
        result.error = checked.error().text;
    }
    return result;
}

std::string usage() {
    // The leading std::string makes each + a string concatenation. The numbers inserted follow the
    // constants in options.h; defaults written out in the text, such as QoS 1 and the prefix
    // tag-monitor, have to be changed by hand along with theirs.
    return std::string("Usage: ") + PROGRAM + R"( [OPTION]...
Runs the tag monitor and publishes what its lines say to an MQTT broker:
sightings, tags arriving and departing, the tags present and the reader's
state, as JSON under PREFIX/NAME/.

  --monitor PATH        the monitor to run (default: tag-monitor beside this program)
  --broker HOST[:PORT]  the broker; [IPv6]:PORT for an IPv6 address
                        (default 127.0.0.1, port 1883, 8883 with --cafile)
  --topic-prefix P      first topic levels (default tag-monitor)
  --reader-name NAME    the reader's topic level: letters, digits, - _ .
                        (default )" + DEFAULT_READER_NAME + R"()
  --leave-after SECONDS a tag unseen this long has departed (default )" +
           std::to_string(DEFAULT_LEAVE_AFTER_S) + R"()
  --qos 0|1|2           QoS of sightings (default 1)
  --mqtt-version 5|3.1.1  the protocol (default 5); with 3.1.1 refused
                        publishes and the broker's packet size limit go unheard
  --queue N             messages kept while the broker is away (default )" +
           std::to_string(DEFAULT_QUEUE) + R"();
                        beyond it the oldest sightings are dropped and counted
  --spool-dir DIR       where messages wait on disk for the broker (default
                        $STATE_DIRECTORY, else ${XDG_STATE_HOME:-~/.local/state}/tag-monitor-mqtt);
                        the file is DIR/NAME.spool
  --spool-max MB        the spool's bound in MB of messages (default )" +
           std::to_string(DEFAULT_SPOOL_MAX_MB) + R"(); beyond it
                        the oldest sightings are dropped and counted; 0: no spool
  --client-id ID        MQTT client id (default PREFIX/NAME)
  --username U          user name at the broker
  --password-file FILE  the password: the file's first line
  --cafile FILE         use TLS, trusting these certificate authorities
  --cert FILE, --key FILE  a client certificate and its key for TLS
  --options-from WHERE  errors in the options after it name WHERE (until the
                        next; empty: none), such as the file they came from
  --help, --version

The monitor is started again whenever it ends or loses the reader (after 1 s,
the pause doubling up to 30 s); the status says how long the reader has been
missed. Credentials the broker refuses are tried again (the pause doubling up
to 5 minutes).

Exit status: 0 stopped by SIGTERM or SIGINT, 2 bad options or unreadable
files, 4 the monitor could not be started, 6 the broker's name does not
resolve, 7 the broker refused every publish for 60 s, 1 any other error. See
tag-monitor-mqtt(1).
)";
}

} // namespace bridge
