// The bridges' messages as the inventory takes them: the topics' JSON
// (docs/mqtt.md's examples) into typed inputs, and hostile payloads into
// refusals that say why, never a crash or an exception.
#include "input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using inventory::parse_input;

// The good message that with() and without() edit and the damage test starts from. Both helpers
// find fields by plain text search, so its layout matters: no spaces around colons, no escaped
// quotes, and rssi_max last, closed by a brace instead of a comma.
constexpr const char *EVENT =
    R"({"event":"arrived","run":"6c0e4f9a2b7d1e35","seq":16,"event_seq":3,"time":"2026-12-16T07:46:15.123Z",)"
    R"("tid":"f893a2eefb32555e71c18690","epc":"910A2DEC89025CC1BEEB8DA1","first_seen":"2026-12-16T07:46:15.123Z",)"
    R"("last_seen":"2026-12-16T07:46:15.123Z","count":1,"rssi":-32,"rssi_max":-32})";

TEST(InventoryInput, AnArrivalWithItsReaderFromTheTopic) {
    // The payload names no reader, so "dock-3" below can come only from the topic's level after
    // the prefix.
    const auto input = parse_input("tag-monitor", "tag-monitor/dock-3/events", EVENT);
    const auto *arrived = std::get_if<inventory::Arrived>(&input);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->reader, "dock-3");
    EXPECT_EQ(arrived->run, "6c0e4f9a2b7d1e35");
    EXPECT_EQ(arrived->seq, 16U);
    EXPECT_EQ(arrived->event_seq, 3U);
    // 2026-12-16T00:00Z is 1'797'379'200 s; 07:46:15 adds 27'975 s, which gives 1'797'407'175 s,
    // and .123 supplies the last three digits.
    EXPECT_EQ(arrived->time_ms, 1'797'407'175'123);
    EXPECT_EQ(arrived->tid, "F893A2EEFB32555E71C18690"); // upper case, whatever the bridge wrote
    EXPECT_EQ(arrived->epc, "910A2DEC89025CC1BEEB8DA1");
    EXPECT_EQ(arrived->count, 1U);
    EXPECT_EQ(arrived->rssi, -32);
}

TEST(InventoryInput, EachTopicItsInput) {
    const auto status = parse_input(
        "p", "p/dock-3/status",
        R"({"state":"lost","time":"2026-12-16T07:46:20.001Z","since":"2026-12-16T07:46:15.101Z","reader":"dock-3",)"
        R"("run":"6c0e4f9a2b7d1e35","lines":40,"sightings":25,"reconnects":0,"queued":0,"dropped":0})");
    // ASSERT rather than EXPECT, as the std::get that follows throws std::bad_variant_access when
    // the input is another alternative.
    ASSERT_TRUE(std::holds_alternative<inventory::ReaderStatus>(status));
    EXPECT_EQ(std::get<inventory::ReaderStatus>(status),
              (inventory::ReaderStatus{"dock-3", inventory::ReaderState::lost, "6c0e4f9a2b7d1e35",
                                       1'797'407'180'001, 1'797'407'175'101}));

    // An MQTT client hands over its last will when it connects, so the message cannot tell when
    // the reader was lost. A status without "time" and "since" is therefore taken, with both left
    // empty.
    const auto will =
        parse_input("p", "p/dock-3/status", R"({"state":"offline","reader":"dock-3","run":"r1"})");
    EXPECT_EQ(std::get<inventory::ReaderStatus>(will),
              (inventory::ReaderStatus{"dock-3", inventory::ReaderState::offline, "r1",
                                       std::nullopt, std::nullopt}));

    // The payload has no "complete", yet the summary compares equal to one ending in true: a
    // missing "complete" counts as true. One that is present but no bool is refused, as a case
    // further down shows.
    const auto summary =
        parse_input("p", "p/dock-3/present",
                    R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","count":1,"pages":1})");
    EXPECT_EQ(std::get<inventory::PresentSummary>(summary),
              (inventory::PresentSummary{"dock-3", "r1", 1'797'407'176'000, 1, 1, true}));

    // An empty EPC is taken here, although an empty TID is refused. "lost_since" may be later than
    // "last_seen": 15.500 against 15.123.
    const auto page = parse_input(
        "p", "p/dock-3/present/0",
        R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","page":0,"tags":[{"tid":"F893","epc":"","first_seen":)"
        R"("2026-12-16T07:46:15.123Z","last_seen":"2026-12-16T07:46:15.123Z","count":1,"rssi":-32,"rssi_max":-30,)"
        R"("lost_since":"2026-12-16T07:46:15.500Z"}]})");
    const auto &p = std::get<inventory::PresentPage>(page);
    // Stops the test before tags[0] would read past the end of an empty list.
    ASSERT_EQ(p.tags.size(), 1U);
    EXPECT_EQ(p.tags[0], (inventory::PresentTag{"F893", "", 1'797'407'175'123, 1'797'407'175'123, 1,
                                                -32, -30, 1'797'407'175'500}));

    // In MQTT an empty retained payload deletes the retained message, so here it means the page is
    // gone. With no JSON to read, the page's number comes from the topic.
    const auto cleared = parse_input("p", "p/dock-3/present/7", "");
    EXPECT_TRUE(std::get<inventory::PresentPage>(cleared).cleared);
    EXPECT_EQ(std::get<inventory::PresentPage>(cleared).page, 7U);

    // Both ids are upper-cased, the EPC as well as the TID: "ab" becomes "AB" and "cd" becomes
    // "CD".
    const auto sighting = parse_input(
        "p", "p/dock-3/sightings",
        R"({"run":"r1","seq":9,"time":"2026-12-16T07:46:15.123Z","tid":"ab","epc":"cd","rssi":-40})");
    EXPECT_EQ(std::get<inventory::Sighting>(sighting),
              (inventory::Sighting{"dock-3", "r1", 9, 1'797'407'175'123, "AB", "CD", -40}));
}

// Ignored differs from Refusal: such a topic is simply not for the inventory. The "{}" lacks the
// fields an event or a status needs, so the topic must settle the matter before the payload is
// judged.
TEST(InventoryInput, TopicsNotTakenAreIgnored) {
    for (const char *topic : {"p/site/events", "p/site/status", "p/dock-3/frames"}) {
        EXPECT_TRUE(std::holds_alternative<inventory::Ignored>(parse_input("p", topic, "{}")))
            << topic;
    }
    // What an empty payload means depends on the topic: a status is ignored, a present page is
    // cleared, an event is refused.
    EXPECT_TRUE(
        std::holds_alternative<inventory::Ignored>(parse_input("p", "p/dock-3/status", "")));
}

// EVENT with one value replaced. The value goes in as raw JSON, so a string must bring its own
// quotes: with("seq", "-1") turns "seq":16 into "seq":-1, while with("tid", "12") makes the TID a
// number. The field must occur in EVENT, as a failed find is not checked.
std::string with(const std::string &field, const std::string &value) {
    std::string json = EVENT;
    // The opening quote and the colon make the match exact: "seq" does not hit "event_seq", nor
    // "rssi" hit "rssi_max".
    const std::string key = "\"" + field + "\":";
    const std::size_t at = json.find(key);
    // A number ends at the next comma, or at the closing brace for rssi_max, the last field.
    std::size_t end = json.find_first_of(",}", at + key.size());
    if (json[at + key.size()] == '"') {
        // A string ends at its closing quote, searched for from behind the opening one. The + 1
        // takes that quote out too, or it would be left behind the new value.
        end = json.find('"', at + key.size() + 1) + 1;
    }
    return json.substr(0, at + key.size()) + value + json.substr(end);
}

// EVENT with one field cut out, from its key through the comma behind it, so that the rest stays
// valid JSON. It suits fields that a comma follows and whose value holds none, hence not rssi_max.
std::string without(const std::string &field) {
    std::string json = EVENT;
    const std::size_t at = json.find("\"" + field + "\":");
    const std::size_t end = json.find(',', at);
    return json.substr(0, at) + json.substr(end + 1);
}

// Each case expects its own reason, so a payload refused on other grounds than the intended one
// fails the test.
TEST(InventoryInput, HostilePayloadsAreRefusedWithAReason) {
    struct Case {
        std::string name;
        std::string topic;
        std::string payload;
        std::string reason; // a part of the refusal's reason
    };
    const std::string events = "p/dock-3/events";
    // Some rows pin the order of checks. The huge payload is 307'200 spaces before a valid "{}",
    // so its size alone condemns it. Fifty brackets inside a string pass the depth check and fail
    // as hexadecimal, while nine nested objects are too deep. Page 4096 is refused even with an
    // empty payload, which would otherwise clear a page. Of duplicate keys the last counts: the
    // good TID comes first, yet "zz" causes the refusal.
    const std::vector<Case> cases = {
        {"bad JSON", events, "{\"event\":", "not JSON"},
        {"truncated", events, std::string(EVENT).substr(0, 100), "not JSON"},
        {"not an object", events, "[1,2]", "not a JSON object"},
        {"a bare string", events, "\"arrived\"", "not a JSON object"},
        {"huge", events, std::string(300 * 1024, ' ') + "{}", "bytes, above"},
        {"nested", events, std::string(100'000, '[') + std::string(100'000, ']'), "nested deeper"},
        {"nested objects", events, R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":1}}}}}}}}})",
         "nested deeper"},
        {"brackets in strings are text", events, with("epc", "\"" + std::string(50, '[') + "\""),
         "\"epc\" is not hexadecimal"},
        {"invalid UTF-8", events, with("run", "\"r\xff\xfe\""), "not JSON"},
        {"unicode TID", events, with("tid", "\"F8\xc3\xa9\""), "\"tid\" is not hexadecimal"},
        {"escaped unicode TID", events, with("tid", R"("\u00e9\u0000")"),
         "\"tid\" is not hexadecimal"},
        {"TID not hex", events, with("tid", "\"XYZ\""), "\"tid\" is not hexadecimal"},
        {"TID empty", events, with("tid", "\"\""), "\"tid\" is not hexadecimal"},
        {"TID huge", events, with("tid", "\"" + std::string(200, 'A') + "\""),
         "\"tid\" is not hexadecimal"},
        {"TID a number", events, with("tid", "12"), "\"tid\" is not a string"},
        {"no TID", events, without("tid"), "no \"tid\""},
        {"no event_seq", events, without("event_seq"), "no \"event_seq\""},
        {"event_seq zero", events, with("event_seq", "0"),
         "\"event_seq\" is not a whole number of at least 1"},
        {"seq negative", events, with("seq", "-1"), "\"seq\" is not a whole number"},
        {"seq a float", events, with("seq", "1.5"), "\"seq\" is not a whole number"},
        {"seq beyond 64 bits", events, with("seq", "99999999999999999999999"),
         "\"seq\" is not a whole number"},
        {"seq a string", events, with("seq", "\"16\""), "\"seq\" is not a whole number"},
        {"count null", events, with("count", "null"), "\"count\" is not a whole number"},
        {"RSSI absurd", events, with("rssi", "-100000"), "\"rssi\" is not an RSSI"},
        {"RSSI too high", events, with("rssi_max", "101"), "\"rssi_max\" is not an RSSI"},
        {"RSSI a bool", events, with("rssi", "true"), "\"rssi\" is not an RSSI"},
        {"time not ISO", events, with("time", "\"yesterday\""), "\"time\" is not a time"},
        {"time a number", events, with("time", "1797407175123"), "\"time\" is not a time"},
        {"times out of order", events, with("first_seen", "\"2026-12-16T08:00:00.000Z\""),
         "not first_seen <= last_seen <= time"},
        {"neither arrived nor departed", events, with("event", "\"stolen\""),
         "neither arrived nor departed"},
        {"run with a slash", events, with("run", "\"a/b\""), "\"run\" is not a run id"},
        {"run empty", events, with("run", "\"\""), "\"run\" is not a run id"},
        {"empty event", events, "", "an empty payload"},
        {"status of another reader", "p/dock-3/status",
         R"({"state":"lost","reader":"dock-4","run":"r1"})",
         "\"reader\" is not the topic's reader"},
        {"status of no state", "p/dock-3/status",
         R"({"state":"asleep","reader":"dock-3","run":"r1"})", "\"state\" is not a reader's state"},
        {"page not the topic's", "p/dock-3/present/1",
         R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","page":0,"tags":[]})",
         "not the topic's page"},
        {"page's tags not a list", "p/dock-3/present/0",
         R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","page":0,"tags":{}})",
         "\"tags\" is not a list"},
        {"page's tag not an object", "p/dock-3/present/0",
         R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","page":0,"tags":[3]})", "not an object"},
        {"page number not a number", "p/dock-3/present/x", "{}", "page is not a number"},
        {"page number with a leading zero", "p/dock-3/present/01", "{}", "page is not a number"},
        {"page number beyond any bridge's", "p/dock-3/present/4096", "", "page is beyond 4095"},
        {"complete not a bool", "p/dock-3/present",
         R"({"run":"r1","time":"2026-12-16T07:46:16.000Z","count":0,"pages":0,"complete":1})",
         "\"complete\" is not true or false"},
        {"a sighting of no RSSI", "p/dock-3/sightings",
         R"({"run":"r1","seq":9,"time":"2026-12-16T07:46:15.123Z","tid":"ab","epc":"cd"})",
         "no \"rssi\""},
        {"duplicate keys", events,
         std::string(EVENT).substr(0, std::string(EVENT).size() - 1) + R"(,"tid":"zz"})",
         "\"tid\" is not hexadecimal"},
    };
    for (const Case &c : cases) {
        // Declared outside the macro, whose statement runs in a block of its own, so that the
        // result can be examined afterwards.
        inventory::Input input = inventory::Ignored{};
        ASSERT_NO_THROW(input = parse_input("p", c.topic, c.payload)) << c.name;
        const auto *refusal = std::get_if<inventory::Refusal>(&input);
        ASSERT_NE(refusal, nullptr) << c.name;
        // The topic supplies the reader even when the payload is not JSON, or when it names
        // dock-4.
        EXPECT_EQ(refusal->reader, "dock-3") << c.name;
        EXPECT_NE(refusal->reason.find(c.reason), std::string::npos)
            << c.name << ": " << refusal->reason;
    }
}

// Random damage to a good message: whatever comes out, nothing throws, and
// what is taken is still within its bounds.
TEST(InventoryInput, DamagedMessagesNeverThrow) {
    // A fixed seed, so that a failure repeats.
    std::mt19937 random(20261218); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const std::string good = EVENT;
    // Twelve characters, not ranges: the '-' between 0 and 9 stands for itself. Inserted, they can
    // shift the structure or change a number, such as 16 into 1e6.
    constexpr std::string_view JSON_CHARS = "{}[]\",:0-9eE";
    for (int i = 0; i < 20'000; ++i) {
        std::string damaged = good;
        // One to four edits. The plain modulo keeps the run the same with each standard library,
        // since mt19937's numbers are fixed by the standard and those of its distributions are
        // not.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
            case 0:
                // Any byte value, including NUL and bytes that are not valid UTF-8.
                damaged[at] = static_cast<char>(random() % 256);
                break;
            case 1:
                // Removes one to eight bytes; erase stops at the string's end by itself when fewer
                // remain.
                damaged.erase(at, 1 + random() % 8);
                break;
            default:
                damaged.insert(at, 1, JSON_CHARS[random() % JSON_CHARS.size()]);
                break;
            }
            // The next edit takes random() % damaged.size(), which is undefined for size 0. Four
            // edits remove at most 32 bytes, fewer than EVENT has, so this matters once the
            // message gets shorter or the edits more.
            if (damaged.empty()) {
                damaged = "x";
            }
        }
        inventory::Input input = inventory::Ignored{};
        ASSERT_NO_THROW(input = parse_input("p", "p/dock-3/events", damaged)) << damaged;
        // Damage can leave a valid arrival, for instance when it changes a digit of the count.
        // Those are held to the parser's limits; other outcomes need only not throw.
        if (const auto *arrived = std::get_if<inventory::Arrived>(&input)) {
            EXPECT_GE(arrived->event_seq, 1U);
            EXPECT_FALSE(arrived->tid.empty());
            EXPECT_GE(arrived->rssi, inventory::RSSI_MIN);
            EXPECT_LE(arrived->rssi, inventory::RSSI_MAX);
        }
    }
}

// The payload is good, so the topic alone causes the refusal. "pp/dock-3/events" shows that the
// prefix must match a whole level, not just the topic's first letters.
TEST(InventoryInput, TopicsOfNoReaderAreRefusedUnderNone) {
    for (const char *topic :
         {"other/dock-3/events", "p", "p/", "p/dock-3", "p/do ck/events", "pp/dock-3/events"}) {
        const auto input = parse_input("p", topic, EVENT);
        const auto *refusal = std::get_if<inventory::Refusal>(&input);
        ASSERT_NE(refusal, nullptr) << topic;
        // No reader is blamed, not even for "other/dock-3/events", where a known name stands in
        // the right place under a foreign prefix.
        EXPECT_EQ(refusal->reader, "") << topic;
    }
}

} // namespace
