// The bridge's pure core on tables: line parsing, times, presence with an
// injected clock, the reader's state, the outbox's bound and the JSON.
#include "core.h"
#include "options.h"
#include "outbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using bridge::Instant;

TEST(BridgeCore, IsoTimeIsUtcWithMilliseconds) {
    struct Case {
        std::int64_t ms;
        const char *text;
    };
    // Worked out with date -u -d @SECONDS.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797407175123, "2026-12-16T07:46:15.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {4102444799999, "2099-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridge::iso_time(c.ms), c.text) << c.ms;
    }
}

} // namespace
