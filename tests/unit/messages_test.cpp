// The JSON of the messages, written out by hand.
#include "messages.h"
#include "stamps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The messages' JSON, written out by hand: field names, order and types.
TEST(BridgeCore, MessagesAreTheDocumentedJson) {
    const bridge::RunInfo run{"0123456789abcdef", "dock-3"};
    EXPECT_EQ(bridge::sighting_json(run, 16, 1797407175123, {"AA", "BB", -32}),
              R"({"run":"0123456789abcdef","seq":16,"time":"2026-12-16T07:46:15.123Z","tid":"AA","epc":"BB","rssi":-32})");
    bridge::TagFigures tag{"AA", "BB", 1797407175000, 1797407175123, 0, 2, 5, 7, 16};
    EXPECT_EQ(bridge::event_json(run, {bridge::EventKind::departed, 16, 1797407185123, tag, 4}),
              R"({"event":"departed","run":"0123456789abcdef","seq":16,"event_seq":4,"time":"2026-12-16T07:46:25.123Z",)"
              R"("tid":"AA","epc":"BB","first_seen":"2026-12-16T07:46:15.000Z","last_seen":"2026-12-16T07:46:15.123Z",)"
              R"("count":2,"rssi":5,"rssi_max":7})");
    bridge::Presence presence(10000);
    presence.sighted({1797407175000, 1000}, 15, {"AA", "CC", 1});
    presence.sighted({1797407175123, 1123}, 16, {"AA", "BB", -3});
    EXPECT_EQ(bridge::present_summary_json(run, {1797407176000, 2000}, presence.pages()),
              R"({"run":"0123456789abcdef","time":"2026-12-16T07:46:16.000Z","count":1,"pages":1,"complete":true})");
    EXPECT_EQ(bridge::present_page_json(run, {1797407176000, 2000}, 0, presence.pages().page(0)),
              R"({"run":"0123456789abcdef","time":"2026-12-16T07:46:16.000Z","page":0,"tags":[)"
              R"({"tid":"AA","epc":"BB","first_seen":"2026-12-16T07:46:15.000Z","last_seen":"2026-12-16T07:46:15.123Z",)"
              R"("count":2,"rssi":-3,"rssi_max":1}]})");
    // The will: nothing in it that could be old when the broker sends it.
    EXPECT_EQ(bridge::will_json(run), R"({"state":"offline","reader":"dock-3","run":"0123456789abcdef"})");
}

// The sighting's JSON is built by hand for speed: byte for byte the JSON
// library's compact form with the keys in their documented order, whatever
// the texts hold.
TEST(BridgeCore, SightingJsonIsTheLibrarysCompactForm) {
    struct Case {
        std::string run;
        std::uint64_t seq;
        std::int64_t time_ms;
        bridge::Sighting sighting;
    };
    const Case cases[] = {
        {"0123456789abcdef", 1, 0, {"F893A2EEFB32555E71C18690", "910A2DEC89025CC1BEEB8DA1", -32}},
        {"ffffffffffffffff", std::numeric_limits<std::uint64_t>::max(), 1797407175123,
         {"000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFF", 277}},
        {"r", 7, -1, {"", "", std::numeric_limits<int>::min()}},
        {"r", 7, 86'400'000LL * 366 * 9000, {"A", "B", std::numeric_limits<int>::max()}},
        {R"(q"uo\te)", 2, 5, {std::string("tab\tnul\0", 8), "\x7f del", 0}},
        {"r", 3, 5, {"caf\xc3\xa9", "\x01\x1f", -1}},
    };
    for (const Case &c : cases) {
        const nlohmann::ordered_json expected{
            {"run", c.run},          {"seq", c.seq},          {"time", common::iso_time(c.time_ms)},
            {"tid", c.sighting.tid}, {"epc", c.sighting.epc}, {"rssi", c.sighting.rssi}};
        EXPECT_EQ(bridge::sighting_json({c.run, "n"}, c.seq, c.time_ms, c.sighting), expected.dump())
            << c.run << " " << c.sighting.tid;
    }
}

// A frame line is any text: quotes, backslashes, control characters and bytes
// that are not UTF-8 still make JSON that parses back to the line.
TEST(BridgeCore, FrameLinesAreEscaped) {
    const bridge::RunInfo run{"r", "n"};
    struct Case {
        std::string line;
        std::string parsed; // what a JSON reader gets back
    };
    const Case cases[] = {
        {"RECV [6] => 00 02 61 00 C6 2D ", "RECV [6] => 00 02 61 00 C6 2D "},
        {R"(say "hi" \ bye)", R"(say "hi" \ bye)"},
        {std::string("tab\there\x01\x1f", 10), std::string("tab\there\x01\x1f", 10)},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const Case &c : cases) {
        const std::string text = bridge::frame_json(run, 1, 0, c.line);
        const auto json = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << text;
        EXPECT_EQ(json["line"], c.parsed) << text;
        EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    }
}

} // namespace
