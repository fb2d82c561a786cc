// What a monitor line says: sightings only in their exact form.
#include "line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using bridge::LineKind;

TEST(BridgeCore, LinesAreSightingsOnlyInTheirExactForm) {
    const std::string tid = "F893A2EEFB32555E71C18690";
    const std::string epc = "910A2DEC89025CC1BEEB8DA1";
    // Ends just before the number, so that each case below supplies its own signal text, down to
    // none at all.
    const std::string good = "PRESENT => TID:" + tid + " EPC:" + epc + " RSSI:";
    struct Case {
        std::string line;
        LineKind kind;
        // Compared for sightings only; the other cases leave it at 0.
        int rssi = 0;
    };
    // A minus sign is accepted but a plus is not, and a blank after the number spoils the line.
    // The TID cases have 23 digits and lower-case digits, the EPC case has 25. SEND and RECV lines
    // keep the blank after their last byte, whereas CONNECTION LOST with a blank is no longer that
    // kind.
    const Case cases[] = {
        {good + "-32", LineKind::sighting, -32},
        {good + "0", LineKind::sighting, 0},
        {good + "277", LineKind::sighting, 277},
        {good + "-50", LineKind::sighting, -50},
        {good + "+5", LineKind::other},
        {good + "-", LineKind::other},
        {good, LineKind::other},
        {good + "12 ", LineKind::other},
        {good + "99999999999", LineKind::other}, // beyond int
        {"PRESENT => TID:" + tid.substr(1) + " EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:f893a2eefb32555e71c18690 EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:" + tid + "  EPC:" + epc + " RSSI:1", LineKind::other},
        {"PRESENT => TID:" + tid + " EPC:" + epc + "0 RSSI:1", LineKind::other},
        {"SEND [5] => 00 01 61 07 46 ", LineKind::send},
        {"SEND [-1] => 00 01 61 07 46 ", LineKind::send},
        {"RECV [6] => 00 02 61 00 C6 2D ", LineKind::recv},
        {"CONNECT FAILED", LineKind::connect_failed},
        {"CONNECTION LOST", LineKind::connection_lost},
        {"CONNECTION LOST ", LineKind::other},
        {"", LineKind::other},
    };
    for (const Case &c : cases) {
        // The result holds its own sighting, so one parsed line can be checked field by field
        // below.
        const bridge::Line line = bridge::parse_line(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        if (c.kind == LineKind::sighting) {
            EXPECT_EQ(line.sighting.tid, tid);
            EXPECT_EQ(line.sighting.epc, epc);
            EXPECT_EQ(line.sighting.rssi, c.rssi) << c.line;
        }
    }
}

} // namespace
