// reader-sim's command line (sim/options.cpp): its help, its version, its
// defaults and every error.
#include "options.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace simtest;

// Looks for fragments, so the wording around them is free to change. The lines are joined again
// with a newline, so each fragment must stand within one line of the help. The text belongs on
// standard output, with status 0 and nothing on standard error.
TEST(SimProcess, HelpDescribesOptionsLayoutsAndFaults) {
    test::Child child = test::Child::exec({program(), "--help"}, true);
    std::string text;
    for (const std::string &line : child.out().rest(STARTUP_MS)) {
        text += line + "\n";
    }
    const auto status = child.wait(EXIT_MS);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code(status), 0);
    for (const char *part : {"usage: reader-sim",
                             "--bind ADDR",
                             "--port N",
                             "--tags N",
                             "--seed S",
                             "--rate R",
                             "--count N",
                             "--stamp",
                             "--fault NAME",
                             "00 02 CODE 00",
                             "18-19: raw signal",
                             "silent",
                             "close-after=N",
                             "reset",
                             "garbage",
                             "never 00",
                             "drip=MS",
                             "stall=MS",
                             "oversize",
                             "zero-length",
                             "bad-crc",
                             "noise",
                             "long-frame",
                             "cut=MS",
                             "--log-reports",
                             "sent report N [00 1F 97 ...] whole",
                             "cut by a MS ms pause after byte K",
                             "cut by the connection's end after K of M bytes",
                             "tags in the population, 1 to 100000 (default 3)",
                             "2 for a bad command line, 3 when serving fails"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(child.err().rest(EXIT_MS).empty());
}

// Standard output must hold exactly one line, the name and the build's version. The second command
// line shows that --version still works after another option and before a closing "--".
TEST(SimProcess, VersionNamesTheProgramAndTheBuild) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"--seed", "2", "--version", "--"}}) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child child = test::Child::exec(argv, true);
        EXPECT_EQ(child.out().rest(EXIT_MS),
                  std::vector<std::string>{std::string("reader-sim ") + TAG_MONITOR_VERSION});
        EXPECT_TRUE(child.err().rest(EXIT_MS).empty());
        const auto status = child.wait(EXIT_MS);
        ASSERT_TRUE(status);
        EXPECT_EQ(test::exit_code(status), 0) << *status;
    }
}

// Every write to /dev/full fails for lack of space, so the text can't be delivered. The simulator
// must then say so on standard error and end with status 1, not report success.
TEST(SimProcess, HelpAndVersionFailWhenTheirTextIsLost) {
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        // The shell takes the two arguments after its script as $0 and $1: the program and the
        // option. With exec the simulator replaces the shell, so the status read below is its own.
        test::Child child = test::Child::exec(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", program(), option}, true);
        EXPECT_EQ(child.err().rest(EXIT_MS),
                  std::vector<std::string>{
                      "reader-sim: write to standard output: No space left on device"});
        EXPECT_EQ(test::exit_code(child.wait(EXIT_MS)), 1) << "it cannot start";
    }
}

TEST(SimOptions, DefaultsAreTheBuildsReaderAddress) {
    // With no options the simulator stands where this build's monitor looks.
    const sim::ParseResult none = sim::parse_options({});
    // An empty error means that the parse succeeded; a failed one ends the test before its options
    // are looked at.
    ASSERT_EQ(none.error, "");
    EXPECT_EQ(none.options.bind, READER_HOST);
    EXPECT_EQ(none.options.port, READER_PORT);
    const std::string usage = sim::usage();
    // The help must quote the same two build constants that the parser falls back on, so the two
    // can't drift apart.
    EXPECT_NE(usage.find(std::string("(default ") + READER_HOST + ")"), std::string::npos);
    EXPECT_NE(usage.find("(default " + std::to_string(READER_PORT) + ")"), std::string::npos);

    // "--" only ends the options.
    const sim::ParseResult ended = sim::parse_options({"--port", "0", "--"});
    ASSERT_EQ(ended.error, "");
    // Port 0 is a legal value: the kernel then picks a free port, as the tests that start a
    // simulator rely on.
    EXPECT_EQ(ended.options.port, 0);
    EXPECT_FALSE(ended.options.help);
    EXPECT_FALSE(ended.options.version);

    // A large site's shelf: the population reaches 100,000 tags.
    const sim::ParseResult shelf = sim::parse_options({"--tags", "100000"});
    ASSERT_EQ(shelf.error, "");
    // The top of the range is accepted; 100001, one more, is among the bad command lines below.
    EXPECT_EQ(shelf.options.tags, 100000);
}

// Each bad command line must give status 2, one line on standard error that names the problem and
// points to --help, and nothing on standard output. The status sets it apart from the 1 of a
// failed write.
TEST(SimProcess, BadCommandLineExitsWithStatusTwo) {
    // args go at the end of the command line; problem is how the message must begin after the
    // program's name.
    struct Case {
        std::vector<std::string> args;
        const char *problem;
    };
    // Several values lie just past a limit: 65536 is one more than a 16-bit port holds,
    // 18446744073709551616 is 2^64, one more than a 64-bit seed holds, and 0 tags is one too few.
    // Others have the wrong form: a fraction for a whole number, a host name or five parts for an
    // IPv4 address. After "--" even --help is a plain argument, and so unexpected.
    const std::vector<Case> cases = {
        {{"--frob"}, "unknown option '--frob'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--", "extra"}, "unexpected argument 'extra'"},
        {{"--", "--help"}, "unexpected argument '--help'"},
        {{"--port", "abc"}, "bad value 'abc' for --port"},
        {{"--port", "65536"}, "bad value '65536' for --port"},
        {{"--port=-1"}, "bad value '-1' for --port"},
        {{"--port"}, "option '--port' needs a value"},
        {{"--count", "-1"}, "bad value '-1' for --count"},
        {{"--tags", "0"}, "bad value '0' for --tags"},
        {{"--tags", "100001"}, "bad value '100001' for --tags"},
        {{"--rate", "1.5"}, "bad value '1.5' for --rate"},
        {{"--rate", "100001"}, "bad value '100001' for --rate"},
        {{"--seed", "18446744073709551616"}, "bad value '18446744073709551616' for --seed"},
        {{"--bind", "localhost"}, "bad value 'localhost' for --bind"},
        {{"--bind", "127.0.0.1.1"}, "bad value '127.0.0.1.1' for --bind"},
        {{"--fault", "bogus"}, "unknown fault 'bogus'"},
        {{"--fault", "drip"}, "fault 'drip' needs a value"},
        {{"--fault", "silent=1"}, "fault 'silent' takes no value"},
        {{"--fault", "close-after=x"}, "bad value 'x' for fault 'close-after'"},
        {{"--fault", "stall=0"}, "bad value '0' for fault 'stall'"},
        {{"--fault", "cut"}, "fault 'cut' needs a value"},
        {{"--fault", "cut=0"}, "bad value '0' for fault 'cut'"},
        {{"--fault", "noise=1"}, "fault 'noise' takes no value"},
        {{"--fault", "long-frame=1"}, "fault 'long-frame' takes no value"},
        {{"--log-reports=yes"}, "option '--log-reports' takes no value"},
        {{"--stamp=1"}, "option '--stamp' takes no value"},
        {{"--help=1"}, "option '--help' takes no value"},
    };
    for (const Case &c : cases) {
        // With port 0 first, a simulator that wrongly accepted a case without a port of its own
        // would take a free port, not the build's. The case's arguments come last, which is what
        // leaves a lone --port without a value.
        std::vector<std::string> argv = {program(), "--port", "0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::Child child = test::Child::exec(argv, true);
        const auto err = child.err().rest(EXIT_MS);
        const auto out = child.out().rest(EXIT_MS);
        const auto status = child.wait(EXIT_MS);
        SCOPED_TRACE(c.problem);
        // No status means that the simulator was still running after EXIT_MS, as it would be had
        // it taken the command line for a good one. A failed ASSERT ends the whole test, so the
        // cases after it aren't tried.
        ASSERT_TRUE(status);
        EXPECT_EQ(test::exit_code(status), 2) << *status;
        // Must hold before err[0] is read: with no line at all there would be no such element.
        ASSERT_EQ(err.size(), 1u);
        // Only the two ends of the line are compared; what stands between the problem and the hint
        // is left open.
        EXPECT_TRUE(err[0].starts_with("reader-sim: " + std::string(c.problem))) << err[0];
        EXPECT_TRUE(err[0].ends_with("; try 'reader-sim --help'")) << err[0];
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
