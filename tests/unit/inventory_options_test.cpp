// The inventory's command line: the commands and their operands, the
// options each takes, and the service's defaults, on a table.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using inventory::Command;
using inventory::parse_options;

// Command lines go straight into parse_options as vectors of arguments, and what comes back is
// read as an error text plus the parsed options. Refused lines are rows of this type, run one test
// per row, while accepted lines have tests of their own that require an empty error before they
// look at the options. A row's name becomes part of its test's name, so it has to be unique and
// made of letters, digits and underscores.
struct Refused {
    const char *name;
    std::vector<std::string> args;
    const char *error; // a part of it
};

class RefusedLines : public ::testing::TestWithParam<Refused> {};

// A line that is accepted by mistake fails here too: its error is empty, and no row's text can be
// found in an empty string.
TEST_P(RefusedLines, SayWhy) {
    const auto parsed = parse_options(GetParam().args);
    EXPECT_NE(parsed.error.find(GetParam().error), std::string::npos) << parsed.error;
}

// The rows cover a missing operand, one operand too many, options given to the wrong command, and
// values out of range. In "where --json" the option is not taken for the tag, so the operand still
// counts as missing. The last row shows that --options-from changes the message for a later bad
// option, which then ends up naming conf as its source.
INSTANTIATE_TEST_SUITE_P(
    Inventory, RefusedLines,
    ::testing::Values(
        Refused{"unknown_command", {"what"}, "unknown command 'what'"},
        Refused{"where_without_tag", {"where"}, "where needs a TID or an EPC"},
        Refused{"where_option_instead_of_tag", {"where", "--json"}, "where needs a TID or an EPC"},
        Refused{"at_without_place", {"at"}, "at needs a zone or a reader"},
        Refused{"command_with_broker", {"zones", "--broker", "10.0.0.1"}, "takes no broker or service options"},
        Refused{"command_with_zones", {"where", "E2", "--zones", "f"}, "takes no broker or service options"},
        Refused{"service_with_json", {"--json"}, "--json goes with a command"},
        Refused{"since_outside_history", {"where", "E2", "--since", "-1d"}, "--since and --until go with history"},
        Refused{"time_outside_at", {"history", "E2", "--time", "now"}, "--time goes with at"},
        Refused{"keep_days_zero", {"--keep-days", "0"}, "--keep-days"},
        Refused{"prefix_wildcard", {"--topic-prefix", "a/+"}, "--topic-prefix"},
        Refused{"a_second_operand", {"where", "E2", "E3"}, "E3"},
        Refused{"password_on_the_line", {"--password", "x"}, "--password"},
        Refused{"named_where", {"--options-from=conf", "--nope"}, "(in conf)"}),
    [](const ::testing::TestParamInfo<Refused> &case_info) { return std::string(case_info.param.name); });

TEST(InventoryOptions, TheServiceByDefault) {
    const auto parsed = parse_options({});
    // ASSERT rather than EXPECT, since the options mean nothing once the line was refused.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.command, Command::serve);
    EXPECT_EQ(parsed.options.topic_prefix, "tag-monitor");
    EXPECT_EQ(parsed.options.keep_days, 90U);
    EXPECT_EQ(parsed.options.link_options().client_id, "tag-monitor-inventory");
    EXPECT_EQ(parsed.options.link_options().broker_port(), 1883);
}

// The --options-from value holds spaces and is still one argument, as nothing splits the vector's
// elements. The closing --options-from= with an empty value is accepted as well.
TEST(InventoryOptions, TheUnitsCommandLine) {
    const auto parsed = parse_options({"--broker", "127.0.0.1", "--username", "tag-monitor-inventory",
                                       "--password-file", "/run/credentials/x/password", "--zones",
                                       "/etc/tag-monitor-inventory/zones",
                                       "--options-from=INVENTORY_OPTIONS of /etc/tag-monitor-inventory/inventory.conf",
                                       "--keep-days", "30", "--client-id", "mine", "--options-from="});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.broker.username, "tag-monitor-inventory");
    EXPECT_EQ(parsed.options.zones, "/etc/tag-monitor-inventory/zones");
    EXPECT_EQ(parsed.options.keep_days, 30U);
    // A client id given on the line replaces the default tag-monitor-inventory in the link's
    // options.
    EXPECT_EQ(parsed.options.link_options().client_id, "mine");
}

TEST(InventoryOptions, CommandsTakeTheirOperandAndOptions) {
    // Both spellings of an option are used: a value as the next argument and a value after "=".
    // The value -2h begins with a dash and must still be read as the value of --since, not as
    // another option.
    const auto history = parse_options({"history", "E280", "--since", "-2h", "--until=now", "--json", "--db", "x.db"});
    ASSERT_EQ(history.error, "");
    EXPECT_EQ(history.options.command, Command::history);
    EXPECT_EQ(history.options.operand, "E280");
    // The times stay text at this stage. An option that was not parsed reads as "" through
    // value_or, so it fails the comparison instead of dereferencing an empty optional.
    EXPECT_EQ(history.options.since.value_or(""), "-2h");
    EXPECT_EQ(history.options.until.value_or(""), "now");
    EXPECT_TRUE(history.options.json);
    EXPECT_EQ(history.options.db, "x.db");
    const auto at = parse_options({"at", "staging", "--time", "2026-12-18T14:00Z"});
    ASSERT_EQ(at.error, "");
    EXPECT_EQ(at.options.command, Command::at);
    EXPECT_EQ(at.options.operand, "staging");
    const auto zones = parse_options({"zones"});
    ASSERT_EQ(zones.error, "");
    EXPECT_EQ(zones.options.command, Command::zones);
}

TEST(InventoryOptions, TheDefaultStore) {
    // A given directory gets /inventory.db appended; null and the empty string both fall back to
    // the fixed directory, so "" does not yield /inventory.db at the root.
    EXPECT_EQ(inventory::default_db("/var/lib/private/x"), "/var/lib/private/x/inventory.db");
    EXPECT_EQ(inventory::default_db(nullptr), "/var/lib/tag-monitor-inventory/inventory.db");
    EXPECT_EQ(inventory::default_db(""), "/var/lib/tag-monitor-inventory/inventory.db");
}

} // namespace
