/*
 * Turns the argument list into Options or one error text, in two stages. A leading word that is
 * not an option selects the command and, except for zones, takes the next word as its operand;
 * what remains goes through a table of rows, each with a setter that checks its value and stores
 * it. Rules that span several options are checked afterwards, when all are known. Nothing is
 * printed here: the caller reads the error and decides.
 */
#include "options.h"

#include "option_grammar.h"

#include <algorithm>
#include <array>
#include <utility>

namespace inventory {

const char *const VERSION = TAG_MONITOR_VERSION;

namespace {

using common::Error;
using common::Ok;
using common::OptionRow;
using common::Outcome;

// The longest value --zones and --db accept, in bytes.
constexpr std::size_t PATH_MAX_BYTES = 4000;
constexpr std::size_t MAX_PREFIX = 256;

struct Named {
    const char *name;
    Command command;
};
// serve has no word here, since it is what runs when no command is given. The unknown-command
// message in parse_options() lists these names by hand, so a new entry must be added there too.
constexpr std::array<Named, 5> COMMANDS = {{
    {"where", Command::where},
    {"history", Command::history},
    {"at", Command::at},
    {"zones", Command::zones},
    {"copy", Command::copy},
}};

// The prefix is joined with further levels to form topics, so it must be a plain topic itself:
// plant/hall1 passes, while /plant, plant/ and plant//hall1 are refused for their empty levels. +
// and # are MQTT wildcards, and topics starting with $ are set apart by brokers. The empty value
// is tested first because front() and back() need a character.
Outcome set_topic_prefix(Options &o, const std::string &value) {
    const bool wildcard_or_control = std::any_of(value.begin(), value.end(), [](char c) {
        // Without the cast, where char is signed, the bytes of a non-ASCII UTF-8 letter would be
        // negative and count as control characters.
        return c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20;
    });
    if (value.empty() || value.size() > MAX_PREFIX || wildcard_or_control || value.front() == '$' ||
        value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos) {
        return Error{common::bad_value("--topic-prefix", value,
                                       "topic levels joined by '/', without '+', '#', a leading '$' or empty levels")};
    }
    o.topic_prefix = value;
    return Ok{};
}

// A row for an option whose absence matters: *out stays empty unless it was given, which
// check_command() and the default times rely on. The text is checked in a local first, so a
// refused value leaves *out as it was. The lambda outlives this call, hence the captures by value.
OptionRow optional_text(const std::string &name, std::optional<std::string> *out) {
    return {name, "T", [name, out](const std::string &value) -> Outcome {
                std::string text;
                if (auto set = common::set_text(name, &text, value); !set) {
                    return set;
                }
                *out = std::move(text);
                return Ok{};
            }};
}

// Which options were given, so that one a command does not take is refused.
struct Given {
    bool service = false; // any of the service's own
};

// The rows keep references to o, from and given, so all three must outlive the returned table.
std::vector<OptionRow> rows(Options &o, std::string &from, Given &given) {
    // Wraps a row so that using it also marks given.service. The old setter is moved out before
    // row.set is replaced, because the new one calls it. The mark is needed because a value equal
    // to its default leaves no trace in Options.
    const auto service = [&given](OptionRow row) {
        auto set = std::move(row.set);
        row.set = [&given, set = std::move(set)](const std::string &value) {
            given.service = true;
            return set(value);
        };
        return row;
    };
    std::vector<OptionRow> rows = {
        service({"--topic-prefix", "P", [&o](const std::string &v) { return set_topic_prefix(o, v); }}),
        service(common::text_row("--zones", "FILE", &o.zones, PATH_MAX_BYTES)),
        common::text_row("--db", "PATH", &o.db, PATH_MAX_BYTES),
        service({"--keep-days", "N",
                 [&o](const std::string &v) {
                     return common::set_number("--keep-days", v, 1, MAX_KEEP_DAYS, &o.keep_days);
                 }}),
        common::switch_row("--json", &o.json),
        optional_text("--since", &o.since),
        optional_text("--until", &o.until),
        optional_text("--time", &o.time),
        {"--options-from", "WHERE",
         [&from](const std::string &v) -> Outcome {
             // Holds the latest WHERE; an empty value clears it, and errors then name no source
             // again.
             from = v;
             return Ok{};
         }},
        common::switch_row("--help", &o.help),
        common::switch_row("-h", &o.help),
        common::switch_row("--version", &o.version),
    };
    // The broker's rows are all wrapped, so one added to that shared table is refused with a
    // command as well, with no change here.
    for (OptionRow &row : common::broker_option_rows(&o.broker)) {
        rows.push_back(service(std::move(row)));
    }
    return rows;
}

// What a command takes beyond --db and --json; the service takes neither.
std::string check_command(const Options &o, const Given &given) {
    // copy counts as a query here, so it refuses service options too; the next test then refuses
    // --json for it, as for the service.
    const bool query = o.command != Command::serve;
    if (query && given.service) {
        return "a command takes no broker or service options";
    }
    if ((!query || o.command == Command::copy) && o.json) {
        return "--json goes with a command (where, history, at, zones)";
    }
    if ((o.since || o.until) && o.command != Command::history) {
        return "--since and --until go with history";
    }
    if (o.time && o.command != Command::at) {
        return "--time goes with at";
    }
    return {};
}

} // namespace

// The command must be the first argument; a later word is left to the option parser. On failure
// result.error is set and the options may be half filled, so the caller must look at the error
// first.
ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    Options &o = result.options;
    std::vector<std::string> rest = args;
    // An empty first argument is no command and goes to the option parser; it is tested before its
    // first character is read.
    if (!rest.empty() && !rest.front().empty() && rest.front().front() != '-') {
        const auto named = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                        [&rest](const Named &n) { return rest.front() == n.name; });
        if (named == COMMANDS.end()) {
            result.error = "unknown command '" + rest.front() + "' (where, history, at, zones or copy)";
            return result;
        }
        o.command = named->command;
        rest.erase(rest.begin());
        if (o.command != Command::zones) {
            // A word starting with - is no operand, so "where --json" reports the missing TID
            // instead of searching for a tag named --json.
            if (rest.empty() || rest.front().empty() || rest.front().front() == '-') {
                result.error = std::string(named->name) + " needs " +
                               (o.command == Command::at     ? "a zone or a reader"
                                : o.command == Command::copy ? "the store to copy from (a path or a postgresql:// URI)"
                                                             : "a TID or an EPC");
                return result;
            }
            o.operand = rest.front();
            rest.erase(rest.begin());
        }
    }
    std::string from;
    Given given;
    const Outcome parsed = common::parse_options(rows(o, from, given), rest);
    if (!parsed) {
        result.error = parsed.error().text;
        // For example, "--options-from site.conf --keep-days 0" fails because the least is 1, and
        // the message ends in "(in site.conf)".
        if (!from.empty()) {
            result.error += " (in " + from + ")";
        }
        return result;
    }
    // Help and version skip the checks below, so they work beside options that would not go
    // together.
    if (o.help || o.version) {
        return result;
    }
    if (std::string wrong = check_command(o, given); !wrong.empty()) {
        result.error = std::move(wrong);
        return result;
    }
    if (const Outcome checked = common::check_broker_options(o.broker); !checked) {
        result.error = checked.error().text;
    }
    return result;
}

// An unset and an empty variable are treated alike; otherwise an empty one would give
// /inventory.db at the root. With /srv/inv the result is /srv/inv/inventory.db.
std::string default_db(const char *state_directory) {
    const std::string dir = state_directory != nullptr && *state_directory != '\0'
                                ? std::string(state_directory)
                                : std::string("/var/lib/tag-monitor-inventory");
    return dir + "/inventory.db";
}

// The client id and the days kept are spliced in from their constants and cannot drift from the
// code; the other defaults are typed in the text and must be changed along with it. Each literal
// that follows a spliced value begins with the ) that closes "(default ".
std::string usage() {
    const std::string p = PROGRAM;
    return "usage: " + p + R"( [--broker HOST[:PORT]] [--username U --password-file F]
         [--cafile F] [--cert F --key F] [--topic-prefix P]
         [--zones FILE] [--db PATH] [--keep-days N]
       )" + p + R"( where TID|EPC [--json] [--db PATH]
       )" + p + R"( history TID|EPC [--since T] [--until T] [--json] [--db PATH]
       )" + p + R"( at ZONE|READER [--time T] [--json] [--db PATH]
       )" + p + R"( zones [--json] [--db PATH]
       )" + p + R"( copy FROM [--db PATH]

Without a command: the service. It reads what the readers' bridges publish,
keeps every tag's stays at the zones of the zone map in its store, and
publishes the site's events and status under PREFIX/site/.
With a command: one answer from the store; or copy: every stay, cursor and
kept event of the store FROM into the empty store --db (the service stopped),
to move an inventory from SQLite to PostgreSQL or back.

  --broker HOST[:PORT]  the broker (default 127.0.0.1, port 1883, 8883 with --cafile)
  --username U          user name at the broker
  --password-file FILE  the password: the file's first line
  --cafile FILE         use TLS, trusting these certificate authorities
  --cert FILE, --key FILE  a client certificate and its key for TLS
  --mqtt-version 5|3.1.1  the protocol (default 5)
  --client-id ID        MQTT client id of its session (default )" +
           DEFAULT_CLIENT_ID + R"()
  --topic-prefix P      the bridges' first topic levels (default tag-monitor)
  --zones FILE          the zone map (default: each reader a zone of its own)
  --db PATH             the store (default $STATE_DIRECTORY/inventory.db, else
                        /var/lib/tag-monitor-inventory/inventory.db)
  --keep-days N         stays that ended N days ago are deleted (default )" +
           std::to_string(DEFAULT_KEEP_DAYS) + R"()
  --options-from WHERE  errors in the options after it name WHERE (until the
                        next; empty: none), such as the file they came from
  --json                a command's answer as JSON
  --since T, --until T  history: the stays that overlap this time
  --time T              at: that time (default now)
  --help, --version

Times: 2026-12-18T14:00:00Z, 2026-12-18T14:00Z, 2026-12-18, or -90s, -30m,
-2h, -7d, now.

Exit status: 0 stopped by SIGTERM or SIGINT, or answered; 2 bad options or
zone map; 3 the store cannot be opened or written; 4 nothing found (an
unknown tag or place, or an ambiguous prefix); 1 any other error. See
tag-monitor-inventory(1).
)";
}

} // namespace inventory
