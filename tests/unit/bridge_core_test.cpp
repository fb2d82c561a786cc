// The bridge's options and the monitor's output cut into lines, on tables.
#include "line_assembler.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Options as a table: the arguments and either the error's start or a check
// of what they set.
TEST(BridgeCore, OptionsParseOrNameTheProblem) {
    // One row of the table. A non-empty error is compared only over its own length, so a row can
    // stop before the part of the message it does not care about; an empty one asks for a parse
    // without any error.
    struct Case {
        std::vector<std::string> args;
        std::string error; // the start of it; empty: parses
    };
    // Many rows sit on either side of a rule: "[::1]" parses while "::1" does not, since its
    // colons could be taken for a port's; "site/$x" parses while "$SYS/tm" does not, as the $ is
    // refused only at the start. In the row with two --options-from, "--qos 1" is accepted under
    // the first name, and 7 fails under the second, so the error carries only the second.
    const Case cases[] = {
        {{}, ""},
        {{"--broker", "broker.example.net:1884"}, ""},
        {{"--broker=[::1]:1884"}, ""},
        {{"--broker", "[::1]"}, ""},
        {{"--broker", "::1"}, "bad value '::1' for --broker"},
        {{"--broker", "host:"}, "bad value 'host:' for --broker"},
        {{"--broker", "host:0"}, "bad value '0' for --broker's port"},
        {{"--broker", "host:65536"}, "bad value '65536' for --broker's port"},
        {{"--broker", "[::1]x"}, "bad value '[::1]x' for --broker"},
        {{"--broker", "[]:1"}, "bad value '[]:1' for --broker"},
        {{"--broker", ""}, "bad value '' for --broker"},
        {{"--reader-name", "dock-3_a.b"}, ""},
        {{"--reader-name", "dock/3"}, "bad value 'dock/3' for --reader-name"},
        {{"--reader-name", "dock+"}, "bad value 'dock+' for --reader-name"},
        {{"--reader-name", "#"}, "bad value '#' for --reader-name"},
        {{"--reader-name", ""}, "bad value '' for --reader-name"},
        {{"--reader-name", std::string(65, 'a')}, "bad value"},
        {{"--topic-prefix", "site-1/tags"}, ""},
        {{"--topic-prefix", "site/#"}, "bad value 'site/#' for --topic-prefix"},
        {{"--topic-prefix", "/site"}, "bad value '/site' for --topic-prefix"},
        {{"--topic-prefix", "a//b"}, "bad value 'a//b' for --topic-prefix"},
        {{"--topic-prefix", "$SYS/tm"}, "bad value '$SYS/tm' for --topic-prefix"},
        {{"--topic-prefix", "site/$x"}, ""},
        {{"--mqtt-version", "5"}, ""},
        {{"--mqtt-version", "3.1.1"}, ""},
        {{"--mqtt-version", "3"}, "bad value '3' for --mqtt-version"},
        {{"--leave-after", "0"}, "bad value '0' for --leave-after: expected a whole number from 1 to 86400"},
        {{"--leave-after", "86401"}, "bad value '86401' for --leave-after"},
        {{"--leave-after", "1.5"}, "bad value '1.5' for --leave-after"},
        {{"--leave-after", "-1"}, "bad value '-1' for --leave-after"},
        {{"--qos", "3"}, "bad value '3' for --qos"},
        {{"--qos", "0"}, ""},
        {{"--queue", "0"}, "bad value '0' for --queue"},
        {{"--queue", "10000001"}, "bad value '10000001' for --queue"},
        {{"--queue", " 5"}, "bad value ' 5' for --queue"},
        {{"--password", "x"}, "--password is not taken"},
        {{"-P", "x"}, "-P is not taken"},
        {{"--cert", "c.pem"}, "--cert and --key go together"},
        {{"--cert", "c.pem", "--key", "k.pem"}, "--cert and --key need --cafile"},
        {{"--cafile", "ca.pem", "--cert", "c.pem", "--key", "k.pem"}, ""},
        {{"--qos"}, "option '--qos' needs a value"},
        {{"--nope"}, "unknown option '--nope'"},
        {{"operand"}, "unexpected argument 'operand'"},
        {{"--", "x"}, "unexpected argument 'x'"},
        {{"--client-id", "a\nb"}, "bad value"},
        // The units say which file each group of options came from.
        {{"--options-from", "READER_OPTIONS of r.conf", "--leave-afer", "30"},
         "unknown option '--leave-afer' (in READER_OPTIONS of r.conf)"},
        {{"--options-from=MQTT_OPTIONS of m.conf", "--qos", "1", "--options-from", "R of r.conf", "--qos", "7"},
         "bad value '7' for --qos: expected a whole number from 0 to 2 (in R of r.conf)"},
        {{"--options-from", "R of r.conf", "--qos"}, "option '--qos' needs a value (in R of r.conf)"},
        {{"--options-from", "R of r.conf", "x"}, "unexpected argument 'x' (in R of r.conf)"},
        {{"--options-from"}, "option '--options-from' needs a value"},
        {{"--options-fromage", "x"}, "unknown option '--options-fromage'"},
    };
    for (const Case &c : cases) {
        const auto result = bridge::parse_options(c.args);
        // The rows have no names, so the joined arguments tell which one failed.
        std::string joined;
        for (const auto &a : c.args) {
            joined += a + " ";
        }
        // The empty case needs its own branch: cut to zero characters, every error would equal the
        // empty text, and a row that should parse would pass whatever went wrong.
        if (c.error.empty()) {
            EXPECT_EQ(result.error, "") << joined;
        } else {
            // substr stops at the end of a shorter text, so a missing error compares as "" and
            // fails the row instead of throwing. For the name of 65 letters only the nine
            // characters of "bad value" are compared.
            EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << joined << "→ " << result.error;
        }
    }
}

// An empty --options-from ends the one before: the options after it are the
// unit's own, and their errors name no file.
TEST(BridgeCore, OptionsFromEndsWithAnEmptyOne) {
    // Compared whole, unlike the table above, because a leftover "(in R of r.conf)" at the end is
    // just what must not be there.
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--qos", "1", "--options-from=", "--nope"}).error,
              "unknown option '--nope'");
    // The same with the empty name as an argument of its own: it counts as a value given, and does
    // not make --options-from complain that one is missing.
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--options-from", "", "--monitor"}).error,
              "option '--monitor' needs a value");
    // Here the name is still in force, yet the error leaves it out: the rule is about two options
    // taken together, not about one argument in one group.
    EXPECT_EQ(bridge::parse_options({"--options-from", "R of r.conf", "--cert", "c.pem"}).error,
              "--cert and --key go together");
}

// Only the options are read here, not the error, so the arguments in this test have to be ones
// that parse.
TEST(BridgeCore, OptionDefaultsAndDerivedValues) {
    const auto none = bridge::parse_options({}).options;
    EXPECT_EQ(none.broker.host, "127.0.0.1");
    EXPECT_EQ(none.broker.broker_port(), 1883);
    EXPECT_EQ(none.reader_name, READER_HOST);
    EXPECT_EQ(none.leave_after_s, 10);
    EXPECT_EQ(none.qos, 1);
    EXPECT_EQ(none.queue, 100000U);
    // Without --client-id the id is made of the topic prefix, a slash and the reader's name, so
    // this also pins the default prefix, "tag-monitor".
    EXPECT_EQ(none.effective_client_id(), std::string("tag-monitor/") + READER_HOST);

    // No port is given, so --cafile alone moves the default from 1883 to 8883. The brackets only
    // mark off the address and are not part of the host.
    const auto tls = bridge::parse_options({"--cafile", "ca.pem", "--broker", "[fe80::1]"}).options;
    EXPECT_EQ(tls.broker.host, "fe80::1");
    EXPECT_EQ(tls.broker.broker_port(), 8883);
    // Both derived values with their parts given: the port 1999 wins over the TLS default although
    // --cafile is there, and "s1" and "d3" make the id "s1/d3".
    const auto given =
        bridge::parse_options({"--broker", "b:1999", "--topic-prefix", "s1", "--reader-name", "d3", "--cafile", "c"})
            .options;
    EXPECT_EQ(given.broker.broker_port(), 1999);
    EXPECT_EQ(given.effective_client_id(), "s1/d3");
    EXPECT_EQ(bridge::parse_options({"--client-id", "mine"}).options.effective_client_id(), "mine");
}

} // namespace

namespace {

// The monitor's output cut into lines, however the reads fall: each case is
// fed whole and one byte at a time, and must give the same lines.
TEST(BridgeCore, LineAssemblerCutsLinesAndCapsThem) {
    // Small enough that the rows can spell out lines just at the cap, one byte over it and twice
    // as long.
    constexpr std::size_t CAP = 8;
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> lines; // after finish()
    };
    // A line over the cap is cut and goes on as the next line, with no byte lost: "123456789"
    // gives "12345678" and "9". A newline right after a full line ends that line and adds no empty
    // one, and neither does finish() after exactly two caps, though a newline with nothing before
    // it does give an empty line.
    const Case cases[] = {
        {"plain", "ab\ncd\n", {"ab", "cd"}},
        {"empty lines kept", "\n\nx\n", {"", "", "x"}},
        {"last line without newline", "ab\ncd", {"ab", "cd"}},
        {"exactly the cap", "12345678\nx\n", {"12345678", "x"}},
        {"one over the cap", "123456789\n", {"12345678", "9"}},
        {"two caps and a bit", "1234567812345678z", {"12345678", "12345678", "z"}},
        {"exactly two caps, no newline", "1234567812345678", {"12345678", "12345678"}},
        {"nothing", "", {}},
    };
    for (const Case &c : cases) {
        for (const bool bytewise : {false, true}) {
            // A new assembler for each pass, so that no unfinished line of one pass runs into the
            // next.
            bridge::LineAssembler assembler(CAP);
            std::vector<std::string> got;
            // The line is copied into got because a view owns no bytes, and the lines are compared
            // only after the feeding is over. The length is checked here too, so a line over the
            // cap is reported as it comes out.
            const bridge::LineAssembler::Sink sink = [&](std::string_view line) {
                EXPECT_LE(line.size(), CAP) << c.name;
                got.emplace_back(line);
            };
            if (bytewise) {
                for (char ch : c.input) {
                    // The view covers one char that is gone after this turn of the loop, so the
                    // assembler has to keep the bytes of an unfinished line itself.
                    assembler.feed(std::string_view(&ch, 1), sink);
                }
            } else {
                assembler.feed(c.input, sink);
            }
            // Hands over what no newline ended, such as "cd" in "ab\ncd". It has to come before
            // the comparison, or that last line would be missing from got.
            assembler.finish(sink);
            EXPECT_EQ(got, c.lines) << c.name << (bytewise ? " (byte by byte)" : " (whole)");
        }
    }
}

} // namespace
