// The location rule on traces of reads: which reader holds a tag, and how
// many times that changed, for the handovers a site sees. The expected
// figures were worked out by hand from the rule (location.h): averages
// move 30 % towards each read; a challenger must lead by 6 dB at 3 of its
// own reads in a row; a holder silent for 5 s has no claim.
#include "location.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Read {
    const char *reader;
    int rssi;
    std::int64_t after_ms; // since the read before
};

struct Trace {
    std::string name;
    std::vector<Read> reads;
    int moves;          // changes of holder after the first read
    std::string holder; // at the end
};

std::vector<Read> repeat(const std::vector<Read> &pattern, int times) {
    std::vector<Read> reads;
    for (int i = 0; i < times; ++i) {
        reads.insert(reads.end(), pattern.begin(), pattern.end());
    }
    return reads;
}

std::vector<Read> concat(std::vector<Read> a, const std::vector<Read> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A holds at -45 and fades by 3 dB a read pair to -75; B rises from -75
// to -45; both then stay so.
std::vector<Read> handover() {
    std::vector<Read> reads;
    for (int i = 0; i <= 10; ++i) {
        reads.push_back({"A", -45 - 3 * i, 200});
        reads.push_back({"B", -75 + 3 * i, 200});
    }
    return concat(reads, repeat({{"A", -75, 200}, {"B", -45, 200}}, 5));
}

TEST(InventoryLocationRule, OnTracesOfReads) {
    const std::vector<Trace> traces = {
        {"alternately stronger by 1 to 3 dB: no move",
         concat({{"A", -50, 0}}, repeat({{"B", -48, 200},
                                         {"A", -50, 200},
                                         {"A", -47, 200},
                                         {"B", -50, 200},
                                         {"B", -47, 200},
                                         {"A", -49, 200},
                                         {"B", -51, 200},
                                         {"A", -48, 200}},
                                        20)),
         0, "A"},
        {"equal strength: no move",
         concat({{"A", -50, 0}}, repeat({{"B", -50, 100}, {"A", -50, 100}}, 50)), 0, "A"},
        {"a clear handover: exactly one move", handover(), 1, "B"},
        {"the handover, then the old holder's weak reads: still one move",
         concat(handover(), repeat({{"A", -80, 300}, {"B", -45, 300}}, 20)), 1, "B"},
        {"a third reader, clearly strongest, takes it",
         concat({{"A", -60, 0}}, repeat({{"B", -57, 100}, {"C", -40, 100}, {"A", -60, 100}}, 10)),
         1, "C"},
        {"a third reader barely stronger than the second: nobody leads by 6 dB",
         concat({{"A", -60, 0}}, repeat({{"B", -57, 100}, {"C", -56, 100}, {"A", -60, 100}}, 10)),
         0, "A"},
        {"fading out at a reader while another holds it: no move",
         concat({{"B", -45, 0}},
                [] {
                    std::vector<Read> reads;
                    for (int i = 0; i < 10; ++i) {
                        reads.push_back({"A", -50 - 3 * i, 200});
                        reads.push_back({"B", -45, 200});
                    }
                    return reads;
                }()),
         0, "B"},
        {"one strong read among the holder's: no move",
         concat({{"A", -60, 0}, {"B", -30, 100}}, repeat({{"A", -60, 100}}, 30)), 0, "A"},
        {"two strong reads, then the holder's: no move",
         concat({{"A", -60, 0}, {"B", -30, 100}, {"B", -30, 100}}, repeat({{"A", -60, 100}}, 30)),
         0, "A"},
        {"three strong reads in a row: one move",
         concat({{"A", -60, 0}, {"B", -30, 100}, {"A", -60, 100}, {"B", -30, 100}, {"B", -30, 100}},
                repeat({{"A", -60, 100}}, 10)),
         1, "B"},
        {"the holder stale: a weaker reader heard 3 times takes it",
         concat({{"A", -40, 0}, {"B", -70, 6'000}}, repeat({{"B", -70, 200}}, 2)), 1, "B"},
        {"the holder quiet for less than 5 s: a weaker reader does not take it",
         concat({{"A", -40, 0}, {"B", -70, 3'000}}, repeat({{"B", -70, 200}}, 5)), 0, "A"},
        {"a challenger heard long ago is no challenger: its old average is forgotten",
         concat({{"A", -60, 0}, {"B", -30, 100}, {"B", -30, 100}, {"A", -60, 100}},
                concat(repeat({{"A", -60, 1'000}}, 12),
                       {{"B", -58, 100}, {"B", -58, 100}, {"B", -58, 100}})),
         0, "A"},
    };
    for (const Trace &trace : traces) {
        inventory::Location location;
        std::int64_t time_ms = 1'000'000;
        int changes = 0;
        for (const Read &read : trace.reads) {
            time_ms += read.after_ms;
            if (location.read(read.reader, read.rssi, time_ms)) {
                ++changes;
            }
        }
        EXPECT_EQ(changes - 1, trace.moves) << trace.name;
        EXPECT_EQ(location.holder(), trace.holder) << trace.name;
    }
}

// The core sets the holder when one departs: the strongest of the others.
TEST(InventoryLocationRule, BestOfTheOthersAndForgetting) {
    inventory::Location location;
    location.read("A", -50, 0);
    location.read("B", -60, 100);
    location.read("C", -55, 200);
    EXPECT_EQ(location.best("A"), "C");
    location.forget("C");
    EXPECT_EQ(location.best("A"), "B");
    EXPECT_EQ(location.average("C"), std::nullopt);
    location.hold("B");
    EXPECT_EQ(location.holder(), "B");
}

} // namespace
