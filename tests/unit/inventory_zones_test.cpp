// The zone map and the bridges' stamps: what a map file says, the errors
// that name its line, and times against GNU date's reading of them.
#include "times.h"
#include "zones.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Between them the lines of this text hold a comment of their own, one after a reader, a blank
// line, a tab as separator, a CR LF ending and a last line with no newline. All of these must
// leave names and durations untouched: a CR kept at the end of the fourth line, for example, would
// make the reader "stage-1\r" and the lookup of stage-1 would miss it.
TEST(InventoryZoneMap, ReadersZonesAndDwells) {
    const auto map = inventory::parse_zone_map("# a site\n"
                                               "zone receiving dock-1 dock-2   # two doors\n"
                                               "\n"
                                               "zone staging\tstage-1\r\n"
                                               "dwell staging 30m\n"
                                               "dwell receiving 2h",
                                               "zones");
    // Stops the test here on failure, since the checks below call value(), which needs a parsed
    // map. The error text is only fetched when the check fails.
    ASSERT_TRUE(map.ok()) << map.error().text;
    EXPECT_EQ(map.value().zone_of("dock-1"), "receiving");
    EXPECT_EQ(map.value().zone_of("dock-2"), "receiving");
    EXPECT_EQ(map.value().zone_of("stage-1"), "staging");
    EXPECT_EQ(map.value().zone_of("yard-9"), "yard-9"); // a zone of its own
    // Limits are in milliseconds: 30m is 30 * 60 * 1000, and 2h below is 2 * 3600 * 1000.
    EXPECT_EQ(map.value().dwell_limit("staging"), 1'800'000);
    EXPECT_EQ(map.value().dwell_limit("receiving"), 7'200'000);
    // No limit is nullopt, not 0, so a caller can't take a missing dwell for one that has already
    // run out.
    EXPECT_EQ(map.value().dwell_limit("yard-9"), std::nullopt);
    // Only zones named in the file are listed; asking for yard-9 above must not have added it.
    EXPECT_EQ(map.value().zones(), (std::vector<std::string>{"receiving", "staging"}));
}

TEST(InventoryZoneMap, DurationsInEachUnit) {
    // The largest unit gives 7 * 24 * 3600 * 1000 = 604,800,000. 90s shows that a count may go
    // past the next unit.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"1s", 1'000}, {"90s", 90'000}, {"5m", 300'000}, {"1h", 3'600'000}, {"7d", 604'800'000}};
    for (const auto &[text, ms] : cases) {
        const auto map = inventory::parse_zone_map("zone z r\ndwell z " + text + "\n", "f");
        ASSERT_TRUE(map.ok()) << text << ": " << map.error().text;
        EXPECT_EQ(map.value().dwell_limit("z"), ms) << text;
    }
}

TEST(InventoryZoneMap, ErrorsNameTheFileAndLine) {
    struct Case {
        std::string text;
        // Only this much is compared, so the wording after it may change without breaking the
        // case.
        std::string error; // the start of the error: file and line
    };
    const std::vector<Case> cases = {
        {"zone a r1\nzone b r1\n", "/etc/z:2: reader r1 is already in zone a (line 1)"},
        {"zone a r1\ndwell b 5m\n", "/etc/z:2: dwell for zone b"},
        {"dwell a 5m\nzone a r1\n", "/etc/z:1: dwell for zone a"},
        {"zone a r1\nzone a r2\n", "/etc/z:2: zone a is already named on line 1"},
        {"zone a\n", "/etc/z:1: a zone needs a name and at least one reader"},
        {"# c\nzone a r/1\n", "/etc/z:2: \"r/1\" is not a name"},
        {"zone a r1\ndwell a 5\n", "/etc/z:2: \"5\" is not a duration"},
        {"zone a r1\ndwell a 0m\n", "/etc/z:2: \"0m\" is not a duration"},
        {"zone a r1\ndwell a -5m\n", "/etc/z:2: \"-5m\" is not a duration"},
        {"zone a r1\ndwell a 5w\n", "/etc/z:2: \"5w\" is not a duration"},
        {"zone a r1\ndwell a 1.5h\n", "/etc/z:2: \"1.5h\" is not a duration"},
        {"zone a r1\ndwell a 99999999999999999d\n",
         "/etc/z:2: \"99999999999999999d\" is not a duration"},
        {"zone a r1\ndwell a 5m\ndwell a 6m\n", "/etc/z:3: zone a has a dwell already on line 2"},
        {"zone a r1\ndwell a\n", "/etc/z:2: a dwell is: dwell ZONE DURATION"},
        {"zones a r1\n", "/etc/z:1: \"zones\" is neither zone nor dwell"},
        {"zone a r1\nzone r1 r2\n", "/etc/z:2: zone r1 has the name of a reader of zone a"},
        {"zone a r1\nzone b a\n", "/etc/z:2: reader a has the name of zone a"},
        {"zone " + std::string(65, 'x') + " r1\n",
         "/etc/z:1: \"" + std::string(65, 'x') + "\" is not a name"},
    };
    for (const Case &c : cases) {
        const auto map = inventory::parse_zone_map(c.text, "/etc/z");
        ASSERT_FALSE(map.ok()) << c.text;
        // substr cuts to the length of the expected start; an error shorter than that is compared
        // whole and fails the check.
        EXPECT_EQ(map.error().text.substr(0, c.error.size()), c.error) << map.error().text;
    }
}

// The table above refuses a reader named like a different zone. Here both names stand for the same
// zone, so nothing is ambiguous.
TEST(InventoryZoneMap, AReaderMayNameItsOwnZone) {
    const auto map = inventory::parse_zone_map("zone stage-1 stage-1\ndwell stage-1 10m\n", "f");
    ASSERT_TRUE(map.ok()) << map.error().text;
    EXPECT_EQ(map.value().dwell_limit("stage-1"), 600'000);
}

// The expected ms are GNU date's: date -u -d 2026-12-16T07:46:15.123Z +%s%3N.
TEST(InventoryStamps, ParsedAsGnuDateReadsThem) {
    // The fraction is read as a decimal, so .1 is 100 ms and not 1. The other dates sit on edges:
    // a leap day, the day after the leap day of 2000, and the last millisecond before 1970, which
    // must come out as -1.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"2026-12-16T07:46:15.123Z", 1'797'407'175'123},
        {"2026-12-16T07:46:15Z", 1'797'407'175'000},
        {"2026-12-16T07:46:15.1Z", 1'797'407'175'100},
        {"1970-01-01T00:00:00.000Z", 0},
        {"2024-02-29T23:59:59.999Z", 1'709'251'199'999},
        {"2000-03-01T00:00:00.000Z", 951'868'800'000},
        {"1969-12-31T23:59:59.999Z", -1},
    };
    for (const auto &[text, ms] : cases) {
        EXPECT_EQ(inventory::parse_stamp(text), ms) << text;
        // format_stamp writes three decimals, so only a text of 24 characters can come back
        // unchanged; 07:46:15Z would return with .000 added.
        if (text.size() == 24) {
            EXPECT_EQ(inventory::format_stamp(ms), text);
        }
    }
}

// 2026 is no leap year, so its 29 February is refused, and so is a second of 60. The sign in +026
// and the blank in "1 Z" would slip past a number conversion that accepts signs or stops at the
// first character that is no digit.
TEST(InventoryStamps, NotAStampIsRefused) {
    for (const char *text :
         {"", "2026-12-16", "2026-12-16T07:46:15.123", "2026-12-16T07:46:15.1234Z",
          "2026-12-16T07:46:15.Z", "2026-12-16 07:46:15.123Z", "2026-02-29T00:00:00Z",
          "2026-13-01T00:00:00Z", "2026-12-00T00:00:00Z", "2026-12-16T24:00:00Z",
          "2026-12-16T07:60:00Z", "2026-12-16T07:46:60Z", "2026-12-16T07:46:15.123Zx",
          "2026-12-16T07:46:15+01:00", "+026-12-16T07:46:15Z", "2026-12-16T07:46:1 Z"}) {
        EXPECT_EQ(inventory::parse_stamp(text), std::nullopt) << text;
    }
}

} // namespace
