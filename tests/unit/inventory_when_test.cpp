// The command line's times: ISO 8601 against GNU date (a second reading of
// the same text), relative times against sums written by hand, and texts
// that are no time.
#include "when.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

using inventory::format_time;
using inventory::parse_time;

// 2026-12-18T00:00:00Z (date -u -d 2026-12-18 +%s).
constexpr std::int64_t NOW_MS = 1'797'552'000'000;

// A stream from popen must be closed with pclose, not fclose, so that the shell is waited for too;
// unique_ptr skips the call when popen gave null.
struct PcloseFile {
    void operator()(FILE *file) const { pclose(file); }
};

// What GNU date makes of the text, in ms; none when it refuses it.
std::optional<std::int64_t> gnu_date_ms(const std::string &text) {
    // Seconds and three digits of the fraction run together read as milliseconds: .1 gives "100"
    // after the seconds, .123456 is cut to "123". This holds from 1970 on only: for -1 ms it would
    // print -1 and 999, read as -1999.
    const std::string command = "date -u -d '" + text + "' +%s%3N 2>/dev/null";
    // NOLINTNEXTLINE(cert-env33-c): the texts are the test's own table, quoted
    const std::unique_ptr<FILE, PcloseFile> out(popen(command.c_str(), "r"));
    if (!out) {
        return std::nullopt;
    }
    std::array<char, 64> line{};
    // A refused text leaves nothing on stdout, its message going to /dev/null, so the first read
    // meets the end of the output.
    if (std::fgets(line.data(), line.size(), out.get()) == nullptr) {
        return std::nullopt;
    }
    return std::stoll(line.data());
}

TEST(InventoryWhen, IsoTimesReadAsGnuDateReadsThem) {
    // Offsets are taken off to reach UTC: 15:00+01:00 and 09:30-04:30 are both 14:00Z, and
    // 00:30+01:00 falls on the day before. The 2038 time is 2^31 seconds, one more than a signed
    // 32-bit count holds.
    for (const char *text : {"2026-12-18T14:00:00Z", "2026-12-18T14:00:00.250Z", "2026-12-18T14:00:00.1Z",
                             "2026-12-18T14:00:00.123456Z", "2026-12-18T14:00Z", "2026-12-18",
                             "2026-12-18T15:00:00+01:00", "2026-12-18T09:30-04:30", "2026-12-18T00:30:00+01:00",
                             "2000-02-29T23:59:59.999Z", "2024-12-31T23:59:59Z", "2100-03-01", "1970-01-01",
                             "2038-01-19T03:14:08Z"}) {
        SCOPED_TRACE(text);
        const auto expected = gnu_date_ms(text);
        ASSERT_TRUE(expected.has_value()) << "GNU date refused it";
        const auto parsed = parse_time(text, NOW_MS);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed.value(), *expected);
    }
}

TEST(InventoryWhen, RelativeTimesCountBackFromNow) {
    struct Case {
        const char *text;
        std::int64_t ms;
    };
    for (const Case &c : std::array<Case, 6>{{
             {"now", NOW_MS},
             {"-90s", NOW_MS - 90'000},
             {"-30m", NOW_MS - 1'800'000},
             {"-2h", NOW_MS - 7'200'000},
             {"-7d", NOW_MS - 604'800'000},
             {"-0s", NOW_MS},
         }}) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_time(c.text, NOW_MS);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed.value(), c.ms);
    }
}

TEST(InventoryWhen, TextThatIsNoTimeIsRefusedByName) {
    // A date may stand alone, but a time of day needs its zone. 2026 has no 29 February, and the
    // long count of days, at 86,400,000 ms each, is past what 64 bits hold.
    for (const char *text : {"", "yesterday", "2026-13-01", "2026-02-29", "2026-12-32", "2026-12-18T24:00Z",
                             "2026-12-18T14:60Z", "2026-12-18T14:00:60Z", "2026-12-18T14:00", "2026-12-18T14Z",
                             "2026-12-18T14:00:00.Z", "2026-12-18Z", "2026-12-18T14:00Zjunk", "2026-12-18T14:00+1",
                             "2026-12-18T14:00+01", "26-12-18", "-2w", "-h", "--2h", "-+2h", "2h", "-2H", "-1.5h",
                             "-99999999999999d", "NOW", "2026-12-18 14:00Z"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_time(text, NOW_MS);
        // The message is built only when the assertion fails, so value() is read only from a
        // result that has one.
        ASSERT_FALSE(parsed.ok()) << "read as " << parsed.value();
        EXPECT_NE(parsed.error().text.find("'" + std::string(text) + "'"), std::string::npos) << parsed.error().text;
    }
}

TEST(InventoryWhen, FormatsInUtcWithMilliseconds) {
    struct Case {
        std::int64_t ms;
        const char *text;
    };
    // Before 1970 the division must round down: -1 ms is second -1 plus 999 ms, not second 0 less
    // one.
    for (const Case &c : std::array<Case, 5>{{
             {0, "1970-01-01T00:00:00.000Z"},
             {NOW_MS, "2026-12-18T00:00:00.000Z"},
             {1'797'602'400'250, "2026-12-18T14:00:00.250Z"},
             {951'868'799'999, "2000-02-29T23:59:59.999Z"},
             {-1, "1969-12-31T23:59:59.999Z"},
         }}) {
        EXPECT_EQ(format_time(c.ms), c.text);
    }
}

} // namespace
