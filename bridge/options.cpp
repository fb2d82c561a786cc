#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace bridge {

const char *const VERSION = TAG_MONITOR_VERSION;
const char *const DEFAULT_READER_NAME = READER_HOST;

namespace {

constexpr int MAX_PORT = 65535;
constexpr std::size_t MAX_NAME = 64;
constexpr std::size_t MAX_ID = 65535; // what MQTT can carry in a string
constexpr std::size_t PATH_MAX_BYTES = 4000; // a directory, with room for the file's name
constexpr std::string_view OPTIONS_FROM = "--options-from";

std::string bad_value(const std::string &what, const std::string &value,
                      const std::string &expected) {
    return "bad value '" + value + "' for " + what + ": expected " + expected;
}

// Whole decimal numbers only: no sign, no blanks, no hexadecimal.
template <typename T>
std::string set_number(const char *what, const std::string &value, std::uint64_t min,
                       std::uint64_t max, T *out) {
    std::uint64_t number = 0;
    const char *end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, number);
    const bool digits_only =
        !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
    if (!digits_only || ec != std::errc() || stop != end || number < min || number > max) {
        return bad_value(what, value,
                         "a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max));
    }
    *out = static_cast<T>(number);
    return {};
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

std::string set_reader_name(Options &o, const std::string &value) {
    if (value.empty() || value.size() > MAX_NAME || !std::all_of(value.begin(), value.end(), name_char)) {
        return bad_value("--reader-name", value,
                         "1 to 64 letters, digits, '-', '_' or '.'");
    }
    o.reader_name = value;
    return {};
}

std::string set_topic_prefix(Options &o, const std::string &value) {
    const bool wildcard_or_control =
        std::any_of(value.begin(), value.end(), [](char c) {
            return c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20;
        });
    // A topic beginning with '$' is the broker's own ($SYS): it takes no
    // publishes from clients and drops them without a word.
    if (value.empty() || value.size() > MAX_NAME * 4 || wildcard_or_control || value.front() == '$' ||
        value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos) {
        return bad_value("--topic-prefix", value,
                         "topic levels joined by '/', without '+', '#', a leading '$' or empty levels");
    }
    o.topic_prefix = value;
    return {};
}

std::string set_broker(Options &o, const std::string &value) {
    const std::string expected = "HOST, HOST:PORT, [IPv6] or [IPv6]:PORT";
    std::string host = value;
    std::string port;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string::npos || close == 1) {
            return bad_value("--broker", value, expected);
        }
        host = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return bad_value("--broker", value, expected);
            }
            port = rest.substr(1);
            if (port.empty()) {
                return bad_value("--broker", value, expected);
            }
        }
    } else if (const auto colon = value.find(':'); colon != std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (port.empty() || port.find(':') != std::string::npos) {
            return bad_value("--broker", value, expected + " (an IPv6 address in brackets)");
        }
    }
    const bool host_ok = !host.empty() && host.size() <= 253 &&
                         std::none_of(host.begin(), host.end(), [](char c) {
                             return c == '/' || c == '[' || c == ']' ||
                                    static_cast<unsigned char>(c) <= 0x20;
                         });
    if (!host_ok) {
        return bad_value("--broker", value, expected);
    }
    if (!port.empty()) {
        int number = 0;
        if (auto error = set_number("--broker's port", port, 1, MAX_PORT, &number);
            !error.empty()) {
            return error;
        }
        o.port = number;
    } else {
        o.port.reset();
    }
    o.host = host;
    return {};
}

// A non-empty text of at most max bytes without control characters.
std::string set_text(const char *what, std::string *out, const std::string &value,
                     std::size_t max = MAX_ID) {
    if (value.empty() || value.size() > max ||
        std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return bad_value(what, value, "a non-empty text without control characters");
    }
    *out = value;
    return {};
}

struct OptionEntry {
    const char *name;
    std::string (*set)(Options &, const std::string &);
};

std::string set_mqtt_version(Options &o, const std::string &value) {
    if (value == "5") {
        o.mqtt_version = MqttVersion::v5;
    } else if (value == "3.1.1") {
        o.mqtt_version = MqttVersion::v311;
    } else {
        return bad_value("--mqtt-version", value, "5 or 3.1.1");
    }
    return {};
}

constexpr std::array<OptionEntry, 18> OPTIONS = {{
    {"--monitor", [](Options &o, const std::string &v) { return set_text("--monitor", &o.monitor, v); }},
    {"--broker", set_broker},
    {"--topic-prefix", set_topic_prefix},
    {"--reader-name", set_reader_name},
    {"--leave-after",
     [](Options &o, const std::string &v) {
         return set_number("--leave-after", v, 1, MAX_LEAVE_AFTER_S, &o.leave_after_s);
     }},
    {"--mqtt-version", set_mqtt_version},
    {"--qos", [](Options &o, const std::string &v) { return set_number("--qos", v, 0, 2, &o.qos); }},
    {"--queue",
     [](Options &o, const std::string &v) { return set_number("--queue", v, 1, MAX_QUEUE, &o.queue); }},
    {"--spool-dir",
     [](Options &o, const std::string &v) { return set_text("--spool-dir", &o.spool_dir, v, PATH_MAX_BYTES); }},
    {"--spool-max",
     [](Options &o, const std::string &v) {
         return set_number("--spool-max", v, 0, MAX_SPOOL_MAX_MB, &o.spool_max_mb);
     }},
    {"--client-id",
     [](Options &o, const std::string &v) { return set_text("--client-id", &o.client_id, v); }},
    {"--username",
     [](Options &o, const std::string &v) { return set_text("--username", &o.username, v); }},
    {"--password-file",
     [](Options &o, const std::string &v) {
         return set_text("--password-file", &o.password_file, v);
     }},
    {"--cafile", [](Options &o, const std::string &v) { return set_text("--cafile", &o.cafile, v); }},
    {"--cert", [](Options &o, const std::string &v) { return set_text("--cert", &o.cert, v); }},
    {"--key", [](Options &o, const std::string &v) { return set_text("--key", &o.key, v); }},
    // A password is never taken from the command line, where every user can
    // read it: these name the option to use instead.
    {"--password",
     [](Options &, const std::string &) {
         return std::string("--password is not taken (it would show in ps): use --password-file FILE");
     }},
    {"-P",
     [](Options &, const std::string &) {
         return std::string("-P is not taken (it would show in ps): use --password-file FILE");
     }},
}};

const OptionEntry *find_option(const std::string &name) {
    for (const OptionEntry &entry : OPTIONS) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

std::string check_combination(const Options &o) {
    if (o.cert.empty() != o.key.empty()) {
        return "--cert and --key go together";
    }
    if (!o.cert.empty() && o.cafile.empty()) {
        return "--cert and --key need --cafile (TLS)";
    }
    return {};
}

} // namespace

ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    // Where the options being read come from (--options-from), for errors.
    std::string from;
    for (std::size_t i = 0; i < args.size() && result.error.empty(); ++i) {
        const std::string &arg = args[i];
        if (arg.rfind(OPTIONS_FROM, 0) == 0 && (arg.size() == OPTIONS_FROM.size() || arg[OPTIONS_FROM.size()] == '=')) {
            if (arg.size() > OPTIONS_FROM.size()) {
                from = arg.substr(OPTIONS_FROM.size() + 1);
            } else if (i + 1 < args.size()) {
                from = args[++i];
            } else {
                result.error = "option '" + std::string(OPTIONS_FROM) + "' needs a value";
            }
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            result.options.help = true;
            continue;
        }
        if (arg == "--version") {
            result.options.version = true;
            continue;
        }
        if (arg == "--") {
            if (i + 1 < args.size()) {
                result.error = "unexpected argument '" + args[i + 1] + "'";
            }
            break;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionEntry *entry = find_option(name);
        if (entry == nullptr) {
            result.error = arg.empty() || arg.front() != '-' ? "unexpected argument '" + arg + "'"
                                                              : "unknown option '" + name + "'";
            break;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            result.error = "option '" + name + "' needs a value";
            break;
        }
        result.error = entry->set(result.options, value);
    }
    if (!result.error.empty() && !from.empty()) {
        result.error += " (in " + from + ")";
    }
    if (result.error.empty()) {
        result.error = check_combination(result.options);
    }
    return result;
}

std::string usage() {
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
