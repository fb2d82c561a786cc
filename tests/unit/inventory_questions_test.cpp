// The four questions over a store holding the fixture of
// inventory_fixture.h, on each backend: their tables and JSON, and what they
// say when there is no such tag or place, or a prefix names several tags.
#include "inventory_backends.h"
#include "inventory_fixture.h"
#include "open_store.h"
#include "questions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using inventory::Answer;
using inventory::Format;
using inventory::Found;
using nlohmann::json;
using namespace fixture;

// Each question is put to the fixture's store as a direct call and comes back as a Result holding
// an Answer, whose found says whether there was something to tell and whose text is the table, the
// JSON or the explanation. Tables are compared character by character, JSON after parsing, so key
// order and spacing matter in the first and not in the second. The tests share the fixture's
// stays, and their expected values depend on those exact minutes.
class InventoryQuestions : public backends::FixtureStoreTest {
  protected:
    // Unwraps a result without stopping the test: a failed one is reported with its error and
    // replaced by an empty Answer, so the checks that follow still run.
    static Answer answer(const common::Result<Answer> &result) {
        EXPECT_TRUE(result.ok()) << result.error().text;
        return result.ok() ? result.value() : Answer{};
    }
};

// Runs each TEST_P below once per backend, so both stores must give the same text for the same
// stays.
INSTANTIATE_TEST_SUITE_P(Backends, InventoryQuestions, ::testing::Values(backends::SQLITE, backends::POSTGRES),
                         backends::name_of);

TEST_P(InventoryQuestions, WhereAsATable) {
    // The tag is asked for in lower case and found in upper case, so matching must not depend on
    // case.
    const Answer a = answer(inventory::where(*store_, "e2801170000002aaaa000001", Format::table));
    EXPECT_EQ(a.found, Found::answered);
    // Columns are as wide as their longest cell plus two spaces, and the last has no padding. ZONE
    // is followed by seven spaces because "receiving" takes nine characters: 4 + 7 = 9 + 2.
    EXPECT_EQ(a.text,
              "TID                       EPC           ZONE       READER  ARRIVED                   LEFT         "
              "END   COUNT  RSSI_MAX\n"
              "E2801170000002AAAA000001  3000AAAA0001  receiving  dock-2  2026-12-18T00:40:00.000Z  still there  "
              "open  43     -45\n");
}

TEST_P(InventoryQuestions, WhereAsJson) {
    // The % has to be matched as a plain character. Read as an SQL LIKE wildcard, 31% would also
    // match the EPC 31A5000000000004 of another tag and make the question ambiguous. The quote in
    // the EPC found likewise has to pass through the store unharmed.
    const Answer a = answer(inventory::where(*store_, "31%", Format::json));
    EXPECT_EQ(a.found, Found::answered);
    EXPECT_EQ(json::parse(a.text), json::parse(R"({"tid":"E2801170000002CCCC000003","epc":"31%'5F",
        "zone":"dock-3","reader":"dock-3","arrived":"2026-12-18T00:00:00.000Z","left":"2026-12-18T00:50:00.000Z",
        "end":"departed","count":3,"rssi_max":-40})"));
}

TEST_P(InventoryQuestions, AWholeEpcNamesItsTagThoughItStartsAnother) {
    // EPC_A is 3000AAAA0001, which also starts the EPC 3000AAAA0001FF of another tag. A whole
    // match has to win over a prefix match, or this tag could not be named by its EPC.
    const Answer a = answer(inventory::where(*store_, EPC_A, Format::json));
    EXPECT_EQ(a.found, Found::answered);
    EXPECT_EQ(json::parse(a.text).at("tid"), TID_A);
}

TEST_P(InventoryQuestions, NoTagOrSeveralIsNothingFound) {
    // No TID or EPC starts with a percent sign; as a wildcard it would match them all.
    const Answer none = answer(inventory::where(*store_, "%", Format::table));
    EXPECT_EQ(none.found, Found::nothing);
    EXPECT_NE(none.text.find('%'), std::string::npos) << none.text;

    const Answer several = answer(inventory::history(*store_, "E2801170000002AAAA", 0, at_minute(1000), Format::json));
    EXPECT_EQ(several.found, Found::nothing);
    EXPECT_NE(several.text.find("ambiguous"), std::string::npos) << several.text;
    EXPECT_NE(several.text.find(TID_A), std::string::npos) << several.text;
    EXPECT_NE(several.text.find(TID_B), std::string::npos) << several.text;

    // A tag whose stays retention took: known, but nowhere to say.
    ASSERT_TRUE(store_->forget_before(at_minute(1000), 100).ok());
    // C left at minute 50, before the cutoff at minute 1000, so its stay is gone. The tag itself
    // still resolves, and the answer can name its TID.
    const Answer forgotten = answer(inventory::where(*store_, TID_C, Format::table));
    EXPECT_EQ(forgotten.found, Found::nothing);
    EXPECT_NE(forgotten.text.find(TID_C), std::string::npos) << forgotten.text;

    const Answer place = answer(inventory::at(*store_, "nowhere", at_minute(5), Format::table));
    EXPECT_EQ(place.found, Found::nothing);
    EXPECT_NE(place.text.find("nowhere"), std::string::npos) << place.text;
}

TEST_P(InventoryQuestions, HistoryAsJson) {
    // The window's edges differ. A's first stay ended at minute 10, exactly at since, and is left
    // out; its open stay began at minute 40, exactly at until, and is included. That leaves two of
    // its stays.
    const Answer a = answer(inventory::history(*store_, "E2801170000002AAAA000001", at_minute(10), at_minute(40),
                                               Format::json));
    EXPECT_EQ(a.found, Found::answered);
    const json j = json::parse(a.text);
    EXPECT_EQ(j.at("tid"), TID_A);
    EXPECT_EQ(j.at("since"), "2026-12-18T00:10:00.000Z");
    EXPECT_EQ(j.at("until"), "2026-12-18T00:40:00.000Z");
    ASSERT_EQ(j.at("stays").size(), 2U);
    EXPECT_EQ(j.at("stays")[0].at("zone"), "staging");
    EXPECT_EQ(j.at("stays")[1].at("left"), nullptr);
    EXPECT_EQ(j.at("stays")[1].at("end"), "open");
}

TEST_P(InventoryQuestions, AtAReaderAsATableAndAnEmptyPlaceAsAnAnswer) {
    // B arrives at minute 5 itself and is listed, so a stay includes the moment of its arrival.
    const Answer a = answer(inventory::at(*store_, "dock-1", at_minute(5), Format::table));
    EXPECT_EQ(a.found, Found::answered);
    EXPECT_EQ(a.text,
              "TID                       EPC           ZONE       READER  ARRIVED                   "
              "LEFT                      END       COUNT  RSSI_MAX\n"
              "E2801170000002AAAA000001  3000AAAA0001  receiving  dock-1  2026-12-18T00:00:00.000Z  "
              "2026-12-18T00:10:00.000Z  moved     3      -40\n"
              "E2801170000002AAAA000002  3000BBBB0002  receiving  dock-1  2026-12-18T00:05:00.000Z  "
              "2026-12-18T00:20:00.000Z  departed  8      -45\n");
    // B leaves receiving at minute 20 and is no longer there at minute 20, so a stay excludes the
    // moment it ends. The zone is known, which makes an empty list an answer and not
    // Found::nothing.
    const Answer empty = answer(inventory::at(*store_, "receiving", at_minute(20), Format::json));
    EXPECT_EQ(empty.found, Found::answered);
    EXPECT_EQ(json::parse(empty.text), json::parse(R"({"place":"receiving","kind":"zone",
        "time":"2026-12-18T00:20:00.000Z","stays":[]})"));
}

TEST_P(InventoryQuestions, ZonesAsATableAndAsJson) {
    // Tags are counted by their open stays, and a zone whose stays have all ended is still listed:
    // C has left dock-3, which shows 0.
    EXPECT_EQ(answer(inventory::zones(*store_, Format::table)).text,
              "ZONE       TAGS\n"
              "dock-3     0\n"
              "receiving  1\n"
              "staging    1\n");
    EXPECT_EQ(json::parse(answer(inventory::zones(*store_, Format::json)).text),
              json::parse(R"({"zones":[{"zone":"dock-3","tags":0},{"zone":"receiving","tags":1},
                  {"zone":"staging","tags":1}]})"));
}

} // namespace
