// The shared option grammar on a table of its own rows, and the broker's
// options and files as every program takes them.
#include "broker_options.h"
#include "option_grammar.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs small argument lists through the shared parser and compares the values set and the whole
// error texts. The grammar tests go through parse(), which builds a table of three options and
// returns what they set, or the error, in this struct. The broker tests use the real broker rows
// instead, followed by the check across options that needs all of them parsed. The file tests
// write passwords and PEM texts into a temporary folder of their own and hand the paths to the
// readers and checks.
struct Parsed {
    // Within the range 1 to 100 but passed by no row, so a 7 after a parse shows that --count was
    // left alone.
    std::uint64_t count = 7;
    std::string name;
    bool quiet = false;
    std::string error; // empty: parsed
};

// The rows write straight into p while the parser runs, so p is declared before them and has to
// outlive them.
Parsed parse(const std::vector<std::string> &args) {
    Parsed p;
    // --count has a hand-written setter because it needs a range; set_number is given the name
    // again so that its error can say which option was wrong.
    const std::vector<common::OptionRow> rows = {
        {"--count", "N", [&p](const std::string &v) { return common::set_number("--count", v, 1, 100, &p.count); }},
        common::text_row("--name", "NAME", &p.name),
        common::switch_row("--quiet", &p.quiet),
    };
    const common::Outcome parsed = common::parse_options(rows, args);
    if (!parsed) {
        p.error = parsed.error().text;
    }
    return p;
}

TEST(OptionGrammar, ValuesSwitchesAndErrorsOnATable) {
    // The defaults repeat those of Parsed: an option that a row does not give must keep its
    // starting value.
    struct Case {
        std::vector<std::string> args;
        std::string error; // whole; empty: parses
        std::uint64_t count = 7;
        std::string name;
        bool quiet = false;
    };
    // The last value wins: "--count=1 --count 100" gives 100. Only the first = splits, so
    // "--name=a=b" sets "a=b". An option that needs a value takes the next argument even when it
    // looks like an option: "--name --quiet" sets the name and leaves quiet false. A number too
    // long for 64 bits gets the same range error as 101.
    const Case cases[] = {
        {{}, "", 7, "", false},
        {{"--count", "12"}, "", 12, "", false},
        {{"--count=12"}, "", 12, "", false},
        {{"--count=1", "--count", "100"}, "", 100, "", false},
        {{"--name=a=b"}, "", 7, "a=b", false},
        {{"--name", "--quiet"}, "", 7, "--quiet", false},
        {{"--quiet", "--"}, "", 7, "", true},
        {{"--quiet"}, "", 7, "", true},
        {{"--count", "0"}, "bad value '0' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count=101"}, "bad value '101' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count", "+5"}, "bad value '+5' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count", "0x10"}, "bad value '0x10' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count", "99999999999999999999999"},
         "bad value '99999999999999999999999' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count="}, "bad value '' for --count: expected a whole number from 1 to 100", 7, "", false},
        {{"--count"}, "option '--count' needs a value", 7, "", false},
        {{"--name", ""}, "bad value '' for --name: expected a non-empty text without control characters", 7, "", false},
        {{"--quiet=yes"}, "option '--quiet' takes no value", 7, "", false},
        {{"--nope"}, "unknown option '--nope'", 7, "", false},
        {{"--nope=1"}, "unknown option '--nope'", 7, "", false},
        {{"-x"}, "unknown option '-x'", 7, "", false},
        {{"word"}, "unexpected argument 'word'", 7, "", false},
        {{""}, "unexpected argument ''", 7, "", false},
        {{"--", "--count"}, "unexpected argument '--count'", 7, "", false},
        // The first error ends the parse: what comes after is not read.
        {{"--count", "0", "--nope"}, "bad value '0' for --count: expected a whole number from 1 to 100", 7, "", false},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &a : c.args) {
            // Brackets make an empty argument visible, as "[]", and show where one argument ends.
            joined += "[" + a + "] ";
        }
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.error, c.error) << joined;
        // After an error the values are not compared, so the table says nothing about what a
        // failed parse leaves in them.
        if (c.error.empty()) {
            EXPECT_EQ(p.count, c.count) << joined;
            EXPECT_EQ(p.name, c.name) << joined;
            EXPECT_EQ(p.quiet, c.quiet) << joined;
        }
    }
}

TEST(OptionGrammar, NumbersWithoutAMaximumSaySo) {
    std::uint64_t n = 0;
    // With NO_MAXIMUM the message has no upper end to name, so it reads "0 or more" in place of
    // "from 0 to" some number.
    const common::Outcome bad = common::set_number("--seed", "x", 0, common::NO_MAXIMUM, &n);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "bad value 'x' for --seed: expected a whole number, 0 or more");
    // The largest value 64 bits hold, 2^64 - 1, must still be taken; one more must be refused
    // below, not wrap round to 0.
    EXPECT_TRUE(common::set_number("--seed", "18446744073709551615", 0, common::NO_MAXIMUM, &n).ok());
    EXPECT_EQ(n, 18446744073709551615U);
    EXPECT_FALSE(common::set_number("--seed", "18446744073709551616", 0, common::NO_MAXIMUM, &n).ok());
}

// The broker's rows, as any program's table includes them.
TEST(BrokerOptions, RowsSetTheBrokerAndRefuseAPasswordOnTheCommandLine) {
    // The host and port count only when error is empty; the rows that fail fill them with "" and
    // 0.
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::string host; // with port, when it parses
        int port;
    };
    const Case cases[] = {
        {{}, "", "127.0.0.1", 1883},
        {{"--broker", "b.example.net:1884"}, "", "b.example.net", 1884},
        {{"--broker=[::1]"}, "", "::1", 1883},
        {{"--broker", "[::1]:2000"}, "", "::1", 2000},
        {{"--cafile", "ca.pem"}, "", "127.0.0.1", 8883},
        {{"--broker", "::1"}, "bad value '::1' for --broker: expected HOST, HOST:PORT, [IPv6] or [IPv6]:PORT "
                              "(an IPv6 address in brackets)",
         "", 0},
        {{"--broker", "h:0"}, "bad value '0' for --broker's port: expected a whole number from 1 to 65535", "", 0},
        {{"--mqtt-version", "4"}, "bad value '4' for --mqtt-version: expected 5 or 3.1.1", "", 0},
        {{"--password", "x"}, "--password is not taken (it would show in ps): use --password-file FILE", "", 0},
        {{"-P", "x"}, "-P is not taken (it would show in ps): use --password-file FILE", "", 0},
        {{"--cert", "c.pem"}, "--cert and --key go together", "", 0},
        {{"--cert", "c.pem", "--key", "k.pem"}, "--cert and --key need --cafile (TLS)", "", 0},
    };
    for (const Case &c : cases) {
        // New for each case, since the rows write into it through the pointer and a value left
        // from one case would change the next.
        common::BrokerOptions options;
        common::Outcome parsed = common::parse_options(common::broker_option_rows(&options), c.args);
        // Runs only after a clean parse, so that a parse error is not overwritten. "--cert c.pem"
        // alone passes the parse, each option being fine by itself, and fails here for want of
        // --key.
        if (parsed) {
            parsed = common::check_broker_options(options);
        }
        const std::string error = parsed ? "" : parsed.error().text;
        // The first argument labels the failure; the row without arguments has no args[0] to read.
        EXPECT_EQ(error, c.error) << (c.args.empty() ? "" : c.args[0]);
        if (c.error.empty()) {
            EXPECT_EQ(options.host, c.host);
            EXPECT_EQ(options.broker_port(), c.port);
        }
    }
}

// Gives each test a folder of its own under /tmp, removed with all it holds when the test ends.
class BrokerFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's, so it needs a string it can change, and dir_
        // is taken from it only afterwards.
        std::string pattern = "/tmp/common-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With the error_code a failed removal neither throws nor fails the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the text is
        // written out before the path is handed back.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(BrokerFiles, APasswordIsTheFilesFirstLine) {
    // The line ends before "\r\n", so a file with Windows line ends does not leave a "\r" on the
    // password.
    const auto read = common::read_password(file("p", "secret\r\nsecond line\n"));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), "secret");
    // An empty file is no error but an empty password, unlike the missing file and the folder
    // below.
    const auto empty = common::read_password(file("e", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), "");
    const auto missing = common::read_password(dir_ + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "cannot use --password-file " + dir_ + "/none: No such file or directory");
    const auto folder = common::read_password(dir_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text, "cannot use --password-file " + dir_ + ": not a regular file");
    // Exactly MAX_PASSWORD_FILE bytes is already too much: the largest file taken is one byte
    // smaller.
    const auto big = common::read_password(file("big", std::string(common::MAX_PASSWORD_FILE, 'x')));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().text, "cannot use --password-file " + dir_ + "/big: 65536 bytes or more (a password file holds one line)");
}

TEST_F(BrokerFiles, TlsFilesMustHoldAPemBlockAndAPasswordAUser) {
    common::BrokerOptions options;
    // The BEGIN line alone is enough: the check looks for the start of a PEM block and does not
    // ask for a whole certificate.
    options.cafile = file("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    EXPECT_TRUE(common::check_tls_files(options).ok());
    // The CA file stays good, so the error must come from --cert and name that option and its
    // path.
    options.cert = file("cert.txt", "not pem\n");
    const common::Outcome bad = common::check_tls_files(options);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "cannot use --cert " + options.cert + ": not a PEM file (no -----BEGIN line)");

    // Without a password no user is needed; the same options fail once there is one, and pass
    // again when the user is set.
    EXPECT_TRUE(common::check_credentials(options, "").ok());
    const common::Outcome lonely = common::check_credentials(options, "pw");
    ASSERT_FALSE(lonely.ok());
    EXPECT_EQ(lonely.error().text, "--password-file needs --username");
    options.username = "u";
    EXPECT_TRUE(common::check_credentials(options, "pw").ok());
}

} // namespace
