// The site inventory's core on tables of inputs: for each input, the site
// events and the stays it decided, written out by hand. Times are ms after
// T0 (2026-12-18T00:00:00Z), the bridges' stamps; the core's own monotonic
// time is given apart.
#include "input.h"
#include "site.h"
#include "site_messages.h"
#include "zones.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using inventory::Arrived;
using inventory::Decisions;
using inventory::Departed;
using inventory::Input;
using inventory::ReaderState;
using inventory::ReaderStatus;
using inventory::Sighting;
using inventory::Site;
using inventory::SiteEvent;
using inventory::SiteEventKind;
using inventory::Stay;

constexpr std::int64_t T0 = 1'797'552'000'000; // date -u -d 2026-12-18 +%s, in ms

// Dock-1 and dock-2 share a zone, so one test can change the reader without changing the zone,
// while stage-1 lies in another, so going there is a move. Only staging has a dwell limit, 30
// minutes or 1'800'000 ms, which the dwell test's times are worked out from.
inventory::ZoneMap site_map() {
    return inventory::parse_zone_map("zone receiving dock-1 dock-2\n"
                                     "zone staging stage-1\n"
                                     "dwell staging 30m\n",
                                     "zones")
        .value();
}

// Every stamp of the arrival is the one instant T0 + at, and the EPC is the tag's id behind an
// "E", so tag A has EPC "EA". The signal strength matters only where two readers compete for a
// tag; elsewhere the default of -50 stands.
Arrived arrived(const char *reader, const char *run, std::uint64_t event_seq, const char *tid,
                std::int64_t at, int rssi = -50) {
    Arrived event;
    event.reader = reader;
    event.run = run;
    // The message number and the event number differ on purpose of the check: after a departure
    // with event_seq 2 and seq 20 the expected cursor holds 2, so the cursor follows event_seq.
    // Gaps are reckoned in event_seq as well.
    event.seq = event_seq * 10;
    event.event_seq = event_seq;
    event.time_ms = T0 + at;
    event.tid = tid;
    event.epc = std::string("E") + tid;
    event.first_seen_ms = T0 + at;
    event.last_seen_ms = T0 + at;
    event.count = 1;
    event.rssi = rssi;
    event.rssi_max = rssi;
    return event;
}

// A bridge reports a departure some time after the last read, and this builder keeps the two times
// apart: last_seen is when the stay ends, time_ms when the message was stamped.
Departed departed(const char *reader, const char *run, std::uint64_t event_seq, const char *tid,
                  std::int64_t last_seen) {
    Departed event;
    event.reader = reader;
    event.run = run;
    event.seq = event_seq * 10;
    event.event_seq = event_seq;
    // A tag last seen at 1000 gives a message stamped 11'000, yet the expected text is "left ...
    // @1000". The lag in the restore test is reckoned from this later stamp.
    event.time_ms = T0 + last_seen + 10'000;
    event.tid = tid;
    event.epc = std::string("E") + tid;
    // The first read is T0 whatever the stay. The core must take "since" from its own open stay: W
    // departs with this T0, but its event says since 200.
    event.first_seen_ms = T0;
    event.last_seen_ms = T0 + last_seen;
    event.count = 1;
    event.rssi = -50;
    event.rssi_max = -50;
    return event;
}

// Sightings are numbered apart from events. In arrive_and_depart a sighting with seq 1 still
// counts after an arrival whose seq is 10, so the two must not be held against one common number.
Sighting sighting(const char *reader, const char *run, std::uint64_t seq, const char *tid,
                  std::int64_t at, int rssi) {
    return Sighting{reader, run, seq, T0 + at, tid, std::string("E") + tid, rssi};
}

// Without a value, at and since leave their stamps empty, which is not the same as passing 0, the
// stamp T0. A lost reader carries both: the message's time, and since when it has been lost.
ReaderStatus status(const char *reader, ReaderState state, const char *run,
                    std::optional<std::int64_t> at,
                    std::optional<std::int64_t> since = std::nullopt) {
    ReaderStatus s{reader, state, run, std::nullopt, std::nullopt};
    if (at) {
        s.time_ms = T0 + *at;
    }
    if (since) {
        s.since_ms = T0 + *since;
    }
    return s;
}

std::string rel(std::int64_t ms) {
    return std::to_string(ms - T0);
}

// "X receiving dock-1 @100 open", "X receiving dock-1 @100 to 900 departed"
std::string text(const Stay &stay) {
    // An open stay has no left_ms, so the "to" part is dropped and the end's name reads "open".
    return stay.tid + " " + stay.zone + " " + stay.reader + " @" + rel(stay.arrived_ms) +
           (stay.left_ms ? " to " + rel(*stay.left_ms) : "") + " " + inventory::end_name(stay.end);
}

// "entered X receiving/dock-1 @100 since 100", "moved X receiving/dock-1>staging/stage-1 @1200
// since 0", "left X receiving/dock-1 @900 since 100 departed"
std::string text(const SiteEvent &event) {
    // The event's kind is the index here, so the words must keep the order of SiteEventKind, and a
    // kind added to the enum needs its word at the same place.
    const char *kinds[] = {"entered", "moved", "left", "dwell"};
    std::string out = std::string(kinds[static_cast<int>(event.kind)]) + " " + event.tid + " ";
    if (event.kind == SiteEventKind::moved) {
        out += event.from_zone + "/" + event.from_reader + ">";
    }
    out += event.zone + "/" + event.reader + " @" + rel(event.time_ms) + " since " +
           rel(event.since_ms);
    if (event.kind == SiteEventKind::left) {
        out += std::string(" ") + inventory::end_name(event.end);
    }
    return out;
}

// One input with all that the core must decide for it. Both lists are compared whole and in order,
// so an empty list says that nothing may come out. In stays, the stays written at once come first
// and those with only a new count follow, marked "counted".
struct Step {
    Input input;
    std::vector<std::string> events;
    std::vector<std::string> stays;
    std::int64_t mono_ms = -1; // -1: the step before's plus one
};

// Runs the steps and checks each one's decisions; returns them all.
std::vector<Decisions> run(Site &site, const std::vector<Step> &steps, std::int64_t &mono) {
    // The clock is the caller's and is passed by reference, so a second run, or a tick after it,
    // goes on from where the last step left it. Starting again from 0 would take the core's
    // monotonic time backwards.
    std::vector<Decisions> all;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        // A given time of 0 counts as given, since only a negative one means "the next ms". After
        // a step at 10'000 a step without its own time runs at 10'001.
        mono = step.mono_ms >= 0 ? step.mono_ms : mono + 1;
        Decisions out = site.take(step.input, mono);
        std::vector<std::string> events;
        std::vector<std::string> stays;
        for (const SiteEvent &event : out.events) {
            events.push_back(text(event));
        }
        for (const Stay &stay : out.stays) {
            stays.push_back(text(stay));
        }
        // A sighting's count alone: written at the slower pace.
        for (const Stay &stay : out.counted) {
            stays.push_back("counted " + text(stay));
        }
        // EXPECT lets the later steps run after a mismatch, and the index tells which row of the
        // table it was. The ASSERT macros return without a value, so they can't be used in a
        // function that returns one.
        EXPECT_EQ(events, step.events) << "step " << i;
        EXPECT_EQ(stays, step.stays) << "step " << i;
        all.push_back(std::move(out));
    }
    return all;
}

// Built anew at each call, so a test can change one input of its copy. The four steps make three
// events, as the sighting makes none, and they leave B's stay open while A's is closed.
std::vector<Step> arrive_and_depart() {
    return {
        {arrived("dock-1", "r1", 1, "A", 0),
         {"entered A receiving/dock-1 @0 since 0"},
         {"A receiving dock-1 @0 open"}},
        {sighting("dock-1", "r1", 1, "A", 1000, -40), {}, {"counted A receiving dock-1 @0 open"}},
        {arrived("stage-1", "s1", 1, "B", 1500),
         {"entered B staging/stage-1 @1500 since 1500"},
         {"B staging stage-1 @1500 open"}},
        {departed("dock-1", "r1", 2, "A", 1000),
         {"left A receiving/dock-1 @1000 since 0 departed"},
         {"A receiving dock-1 @0 to 1000 departed"}},
    };
}

TEST(InventorySite, ATagArrivesAndDeparts) {
    Site site(site_map());
    std::int64_t mono = 0;
    const auto all = run(site, arrive_and_depart(), mono);
    const Stay &last = all.back().stays.back();
    EXPECT_EQ(last.count, 2U); // its arrival and one sighting
    // The maximum goes from the arrival's -50 up to the sighting's -40, and the departure's own
    // -50 doesn't bring it down again.
    EXPECT_EQ(last.rssi_max, -40);
    EXPECT_EQ(last.epc, "EA");
    // Only the cursor of the reader whose event was just taken is handed out, not stage-1's too.
    // Its fields are the reader, the run, the last event taken (2) and the events missed so far
    // (0).
    EXPECT_EQ(all.back().cursors, (std::vector<inventory::Cursor>{{"dock-1", "r1", 2, 0}}));
    EXPECT_EQ(site.open_stay("A"), nullptr);
    ASSERT_NE(site.open_stay("B"), nullptr);
}

TEST(InventorySite, ADuplicateAndASpoolReplayChangeNothing) {
    Site site(site_map());
    std::int64_t mono = 0;
    run(site, arrive_and_depart(), mono);
    // The same messages again, as QoS 1 or a bridge's spool sends them: at
    // or below the cursor, and sightings at or below the last seq.
    for (const Step &step : arrive_and_depart()) {
        // The clock goes on although the messages are old, so what refuses them must be their
        // numbers and not their time.
        const Decisions out = site.take(step.input, ++mono);
        // The text after << is evaluated only when the check fails. That is what allows
        // stays.at(0) here, which would throw on the empty list of a passing step.
        EXPECT_TRUE(out.empty())
            << text(out.stays.at(0));
    }
    // A's arrival was replayed after its departure. Had event 1 been taken again below the cursor
    // of 2, it would have opened a stay that nothing ends.
    EXPECT_EQ(site.open_stay("A"), nullptr); // not arrived again
}

TEST(InventorySite, AGapInEventSeqIsCountedAndNamedOnce) {
    Site site(site_map());
    std::int64_t mono = 0;
    std::vector<std::string> lines;
    const std::vector<Input> inputs = {
        arrived("dock-1", "r1", 1, "A", 0), arrived("dock-1", "r1", 4, "B", 10),
        arrived("dock-1", "r1", 5, "C", 20), arrived("dock-1", "r1", 9, "D", 30),
        // a new run of a reader known: its events from 1
        arrived("dock-1", "r2", 3, "E", 40)};
    for (const Input &input : inputs) {
        for (std::string &line : site.take(input, ++mono).lines) {
            lines.push_back(line);
        }
    }
    const auto figures = site.figures(T0 + 1000);
    ASSERT_EQ(figures.readers.size(), 1U);
    // From event 1 to 4 the events 2 and 3 are missing, from 5 to 9 the events 6, 7 and 8, and run
    // r2 starts at 3, so its 1 and 2 are missing: 7 in all. The count belongs to the reader and
    // goes on across its runs.
    EXPECT_EQ(figures.readers[0].missed, 2U + 3U + 2U);
    std::size_t gaps = 0;
    for (const std::string &line : lines) {
        gaps += line.find("missed") != std::string::npos ? 1 : 0;
    }
    // Three gaps make one line: the first is named, and neither the later gap nor the one in the
    // new run says it again.
    EXPECT_EQ(gaps, 1U);
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "reader dock-1 missed 2 events of run r1 (before event 4); further gaps are counted in "
            "site/status"),
        lines.end());
}

// A tag held by one zone moves only at the stronger reader's third read, and the arrival counts as
// the first. The moved event's "since" is the start of the stay that ends, 0, while the new stay
// begins at the move, 1200. Dock-1's departure then comes too late to matter, as it no longer
// holds the tag.
TEST(InventorySite, MovedBetweenZonesWithBothReadersAndTimes) {
    Site site(site_map());
    std::int64_t mono = 0;
    run(site,
        {
            {arrived("dock-1", "r1", 1, "A", 0, -70),
             {"entered A receiving/dock-1 @0 since 0"},
             {"A receiving dock-1 @0 open"}},
            // stage-1 is 30 dB stronger: its first, second and third read
            {arrived("stage-1", "s1", 1, "A", 1000, -40), {}, {"A receiving dock-1 @0 open"}},
            {sighting("stage-1", "s1", 1, "A", 1100, -40), {}, {"counted A receiving dock-1 @0 open"}},
            {sighting("stage-1", "s1", 2, "A", 1200, -40),
             {"moved A receiving/dock-1>staging/stage-1 @1200 since 0"},
             {"A receiving dock-1 @0 to 1200 moved", "A staging stage-1 @1200 open"}},
            {departed("dock-1", "r1", 2, "A", 900), {}, {}},
            {departed("stage-1", "s1", 2, "A", 1200),
             {"left A staging/stage-1 @1200 since 1200 departed"},
             {"A staging stage-1 @1200 to 1200 departed"}},
        },
        mono);
}

// Events come at QoS 1 behind a window, sightings at QoS 0 do not wait: a
// handover's reads at the new reader may all come before its arrival. They
// move the tag once; the arrival after them changes nothing.
TEST(InventorySite, AHandoverWhoseReadsComeBeforeItsArrivalMovesOnce) {
    // A weaker read at dock-1 falls between the stage-1 reads and doesn't start their count again,
    // so the third at 1003 moves the tag. The late arrival is stamped 1000, but the stay keeps
    // 1003 as its start.
    Site site(site_map());
    std::int64_t mono = 0;
    run(site,
        {
            {arrived("dock-1", "r1", 1, "A", 0, -70),
             {"entered A receiving/dock-1 @0 since 0"},
             {"A receiving dock-1 @0 open"}},
            {sighting("stage-1", "s1", 2, "A", 1000, -40), {}, {"counted A receiving dock-1 @0 open"}},
            {sighting("dock-1", "r1", 2, "A", 1001, -75), {}, {"counted A receiving dock-1 @0 open"}},
            {sighting("stage-1", "s1", 3, "A", 1002, -40), {}, {"counted A receiving dock-1 @0 open"}},
            {sighting("stage-1", "s1", 4, "A", 1003, -40),
             {"moved A receiving/dock-1>staging/stage-1 @1003 since 0"},
             {"A receiving dock-1 @0 to 1003 moved", "A staging stage-1 @1003 open"}},
            {arrived("stage-1", "s1", 1, "A", 1000, -40), {}, {"A staging stage-1 @1003 open"}},
            {departed("dock-1", "r1", 2, "A", 1001), {}, {}},
            {departed("stage-1", "s1", 2, "A", 1003),
             {"left A staging/stage-1 @1003 since 1003 departed"},
             {"A staging stage-1 @1003 to 1003 departed"}},
        },
        mono);
}

// The third read hands the stay to dock-2 as it would in a move, but the zone is the same, so the
// stay stays open with its start at 0 and only its reader changes. It is written at once, not as a
// mere count. From then on dock-2's departure ends it, and dock-1's doesn't.
TEST(InventorySite, AChangeOfReaderInsideAZoneIsNoEvent) {
    Site site(site_map());
    std::int64_t mono = 0;
    run(site,
        {
            {arrived("dock-1", "r1", 1, "A", 0, -70),
             {"entered A receiving/dock-1 @0 since 0"},
             {"A receiving dock-1 @0 open"}},
            {arrived("dock-2", "q1", 1, "A", 1000, -40), {}, {"A receiving dock-1 @0 open"}},
            {sighting("dock-2", "q1", 1, "A", 1100, -40), {}, {"counted A receiving dock-1 @0 open"}},
            {sighting("dock-2", "q1", 2, "A", 1200, -40), {}, {"A receiving dock-2 @0 open"}},
            // the old reader lets it go: the zone still holds it
            {departed("dock-1", "r1", 2, "A", 900), {}, {}},
            {departed("dock-2", "q1", 2, "A", 5000),
             {"left A receiving/dock-2 @5000 since 0 departed"},
             {"A receiving dock-2 @0 to 5000 departed"}},
        },
        mono);
}

// A site of three readers, one of them lost for five minutes.
class InventoryLostReader : public ::testing::Test {
  protected:
    // Leaves four open stays: X and W at the lost dock-1, Z at dock-2 and Y at stage-1. The clock
    // stands at 10'000, and each test goes on from there.
    void SetUp() override {
        run(site,
            {
                {status("dock-1", ReaderState::connected, "r1", 0), {}, {}},
                {status("dock-2", ReaderState::connected, "q1", 0), {}, {}},
                {status("stage-1", ReaderState::connected, "s1", 0), {}, {}},
                {arrived("dock-1", "r1", 1, "X", 100),
                 {"entered X receiving/dock-1 @100 since 100"},
                 {"X receiving dock-1 @100 open"}},
                {arrived("dock-1", "r1", 2, "W", 200),
                 {"entered W receiving/dock-1 @200 since 200"},
                 {"W receiving dock-1 @200 open"}},
                {arrived("stage-1", "s1", 1, "Y", 300),
                 {"entered Y staging/stage-1 @300 since 300"},
                 {"Y staging stage-1 @300 open"}},
                {arrived("dock-2", "q1", 1, "Z", 400),
                 {"entered Z receiving/dock-2 @400 since 400"},
                 {"Z receiving dock-2 @400 open"}},
                // Lost: no left, its two tags unknown.
                {status("dock-1", ReaderState::lost, "r1", 10'000, 9'000), {}, {}, 10'000},
            },
            mono);
    }
    // Unknown tags are not counted in their zone: after the loss receiving holds Z alone, with X
    // and W unknown. Staging is taken to hold just Y, so a test that moves a tag there can't use
    // this.
    void expect_counts(std::uint64_t unknown, std::uint64_t receiving) {
        const auto figures = site.figures(T0 + 400'000);
        EXPECT_EQ(figures.unknown, unknown);
        EXPECT_EQ(figures.zones.at("receiving"), receiving);
        EXPECT_EQ(figures.zones.at("staging"), 1U);
    }
    Site site{site_map()};
    std::int64_t mono = 0;
};

// A reader that comes back in the same run doesn't make its tags known by itself. X is known again
// by its sighting and keeps its stay from 100. W isn't seen, so the bridge's departure for it ends
// as reader_lost and not as departed.
TEST_F(InventoryLostReader, ItsTagsAreUnknownAndBackAndSeeingThemNoNewEntered) {
    expect_counts(2, 1);
    // Unknown since its reader's status said it was lost.
    EXPECT_EQ(site.unknown_since("X"), std::optional<std::int64_t>(T0 + 9'000));
    // No value is given both for a tag whose reader is well and for a tag that isn't there, so
    // this alone doesn't tell whether a tag is present.
    EXPECT_EQ(site.unknown_since("Z"), std::nullopt);
    EXPECT_EQ(site.unknown_since("no such tag"), std::nullopt);
    run(site,
        {
            // Five minutes: the others go on; nothing is decided for X, W.
            {sighting("stage-1", "s1", 1, "Y", 150'000, -50),
             {},
             {"counted Y staging stage-1 @300 open"},
             150'000},
            {sighting("dock-2", "q1", 1, "Z", 300'000, -50),
             {},
             {"counted Z receiving dock-2 @400 open"},
             300'000},
            {status("dock-1", ReaderState::connected, "r1", 310'000), {}, {}, 310'000},
            // Back and seeing X: the same stay goes on.
            {sighting("dock-1", "r1", 7, "X", 311'000, -50), {}, {"counted X receiving dock-1 @100 open"}},
            // W, not seen since the return, departed by the bridge.
            {departed("dock-1", "r1", 3, "W", 200),
             {"left W receiving/dock-1 @200 since 200 reader_lost"},
             {"W receiving dock-1 @200 to 200 reader_lost"}},
        },
        mono);
    // Ten minutes later nothing is left to end, as X is settled by its sighting and W by its
    // departure. The tick comes at 910'002, which is still before Y's 30 minutes in staging are
    // over.
    EXPECT_TRUE(site.tick(mono + 600'000).events.empty());
    const auto figures = site.figures(T0 + 400'000);
    EXPECT_EQ(figures.unknown, 0U);
    EXPECT_EQ(figures.zones.at("receiving"), 2U);
}

// A new run has to say anew what it sees. X arrives in run r9, and its old stay goes on without a
// second "entered". W ends once both the summary and its one page are there and don't name it, and
// its end is its last read, 200, not the time of the set.
TEST_F(InventoryLostReader, ANewRunNamesWhatIsStillThereAndTheRestEndsReaderLost) {
    inventory::PresentSummary summary{"dock-1", "r9", T0 + 402'000, 1, 1, true};
    inventory::PresentPage page{
        "dock-1", "r9",  T0 + 402'000,
        0,        false, {{"X", "EX", T0 + 401'500, T0 + 401'900, 3, -50, -50, std::nullopt}}};
    run(site,
        {
            {status("dock-1", ReaderState::offline, "r1", std::nullopt), {}, {}},
            {status("dock-1", ReaderState::connecting, "r9", 400'000), {}, {}},
            {status("dock-1", ReaderState::connected, "r9", 401'000), {}, {}},
            {arrived("dock-1", "r9", 1, "X", 401'500), {}, {"X receiving dock-1 @100 open"}},
            {summary, {}, {}},
            {page,
             {"left W receiving/dock-1 @200 since 200 reader_lost"},
             {"W receiving dock-1 @200 to 200 reader_lost"}},
        },
        mono);
    expect_counts(0, 2);
}

// Without a present set the wait is bounded: 60'000 ms after the reader connected, whatever it
// hasn't named ends. X was named by its arrival and is kept.
TEST_F(InventoryLostReader, ANewRunThatNeverNamesThemEndsThemAfterTheGrace) {
    run(site,
        {
            {status("dock-1", ReaderState::connected, "r9", 401'000), {}, {}, 401'000},
            {arrived("dock-1", "r9", 1, "X", 401'500), {}, {"X receiving dock-1 @100 open"}},
        },
        mono);
    // The wake is in monotonic time, 461'000 here. It comes before Y's dwell, due at about
    // 1'800'000, so the nearer of the two is given.
    EXPECT_EQ(site.next_wake(), 401'000 + 60'000);
    // One ms before the grace is over nothing may end; the next tick, at exactly 60'000, must end
    // W.
    EXPECT_TRUE(site.tick(401'000 + 59'999).events.empty());
    const Decisions out = site.tick(401'000 + 60'000);
    ASSERT_EQ(out.events.size(), 1U);
    EXPECT_EQ(text(out.events[0]), "left W receiving/dock-1 @200 since 200 reader_lost");
    expect_counts(0, 2);
}

// A tag of a lost reader is free to take: one read at stage-1 moves it, though at -60 it is weaker
// than dock-1's -50 and no third read is waited for.
TEST_F(InventoryLostReader, AnotherReaderSeeingATagMeanwhileTakesIt) {
    run(site,
        {
            {arrived("stage-1", "s1", 2, "X", 20'000, -60),
             {"moved X receiving/dock-1>staging/stage-1 @20000 since 100"},
             {"X receiving dock-1 @100 to 20000 moved", "X staging stage-1 @20000 open"}},
        },
        mono);
    // W is still unknown; X, now held by stage-1, no longer is.
    EXPECT_EQ(site.figures(T0).unknown, 1U);
}

TEST(InventorySite, DwellOncePerStay) {
    Site site(site_map());
    std::int64_t mono = 0;
    run(site,
        {
            {arrived("stage-1", "s1", 1, "A", 0),
             {"entered A staging/stage-1 @0 since 0"},
             {"A staging stage-1 @0 open"},
             0},
            {arrived("dock-1", "r1", 1, "B", 0),
             {"entered B receiving/dock-1 @0 since 0"},
             {"B receiving dock-1 @0 open"},
             0},
        },
        mono);
    // Only A's dwell is waited for, 0 + 1'800'000, because B is in receiving, which has no limit.
    EXPECT_EQ(site.next_wake(), 1'800'000);
    EXPECT_TRUE(site.tick(1'799'999).events.empty());
    const Decisions out = site.tick(1'800'000);
    ASSERT_EQ(out.events.size(), 1U);
    EXPECT_EQ(text(out.events[0]), "dwell A staging/stage-1 @1800000 since 0");
    // Twice the limit has passed, but the stay has had its dwell. With nothing more to wait for,
    // there is no next wake.
    EXPECT_TRUE(site.tick(3'600'000).events.empty());
    EXPECT_EQ(site.next_wake(), std::nullopt);
    // A new stay in the zone: a new dwell.
    run(site,
        {
            {departed("stage-1", "s1", 2, "A", 3'600'000),
             {"left A staging/stage-1 @3600000 since 0 departed"},
             {"A staging stage-1 @0 to 3600000 departed"},
             3'610'000},
            {arrived("stage-1", "s1", 3, "A", 3'620'000),
             {"entered A staging/stage-1 @3620000 since 3620000"},
             {"A staging stage-1 @3620000 open"},
             3'620'000},
        },
        mono);
    // The new limit runs from the second arrival, so it is due at 5'420'000; the first stay's
    // dwell doesn't count against it.
    EXPECT_EQ(site.next_wake(), 3'620'000 + 1'800'000);
}

// Each call has a Site of its own, so equal ids can't come from remembered state. The steps'
// expected texts are not checked here, which lets a caller change an input and leave its texts as
// they were.
std::vector<std::string> ids(const std::vector<Step> &steps) {
    Site site(site_map());
    std::int64_t mono = 0;
    std::vector<std::string> out;
    for (const Step &step : steps) {
        for (const SiteEvent &event : site.take(step.input, ++mono).events) {
            out.push_back(event.id);
        }
    }
    return out;
}

TEST(InventorySite, IdsAreEqualOnReplayAndDifferForDifferentContent) {
    const std::vector<std::string> first = ids(arrive_and_depart());
    ASSERT_EQ(first.size(), 3U);
    EXPECT_EQ(ids(arrive_and_depart()), first);
    // As many different ids as events: the two "entered" and the "left" don't share one, though
    // A's two events have the same tag and reader.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 3U);
    for (const std::string &id : first) {
        EXPECT_EQ(id.size(), 32U);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // One thing different (the arrival 1 ms later): a different id.
    auto later = arrive_and_depart();
    later[0].input = arrived("dock-1", "r1", 1, "A", 1);
    EXPECT_NE(ids(later)[0], first[0]);
    auto other_reader = arrive_and_depart();
    other_reader[0].input = arrived("dock-2", "r1", 1, "A", 0);
    EXPECT_NE(ids(other_reader)[0], first[0]);
}

// The digest against sha256sum: printf abc | sha256sum.
TEST(InventorySite, TheDigestIsSha256) {
    // The first 16 bytes of the SHA-256 digest, as 32 hex digits, and not all 64.
    EXPECT_EQ(inventory::digest_hex("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(InventorySite, RestoreFromStaysAndCursorsAndGoOn) {
    Site site(site_map());
    Stay stay;
    stay.tid = "X";
    stay.epc = "EX";
    stay.zone = "receiving";
    stay.reader = "dock-1";
    stay.arrived_ms = T0 + 100;
    stay.count = 4;
    // The cursor says that event 5 of run r1 was the last one taken and that one event had been
    // missed before the restart. Event 6 therefore makes no gap, and the missed count stays at 1.
    site.restore({stay}, {{"dock-1", "r1", 5, 1}});
    std::int64_t mono = 0;
    run(site,
        {
            {arrived("dock-1", "r1", 5, "Q", 50), {}, {}}, // at the cursor: taken before
            {arrived("dock-1", "r1", 6, "X", 6000), {}, {"X receiving dock-1 @100 open"}},
            {departed("dock-1", "r1", 7, "X", 7000),
             {"left X receiving/dock-1 @7000 since 100 departed"},
             {"X receiving dock-1 @100 to 7000 departed"}},
        },
        mono);
    const auto figures = site.figures(T0 + 20'000);
    ASSERT_EQ(figures.readers.size(), 1U);
    EXPECT_EQ(figures.readers[0].missed, 1U);
    // The newest stamp is that of the departure, 7000 + 10'000 = 17'000, so at 20'000 the lag is
    // 3'000.
    EXPECT_EQ(figures.lag_ms, 20'000 - 7000 - 10'000);
}

// Started with an empty store: the retained present set says what is
// there; restored from the store: a stay its reader's set does not name
// ended while the inventory was away.
TEST(InventorySite, APresentSetOpensWhatWasNeverArrivedAndEndsWhatIsGone) {
    // A set settles only when its summary and all its pages are there, whichever comes last: here
    // the page is first, in the new run's test the summary. Stage-1's set is empty, so its summary
    // alone settles it and ends G at the set's own time, 9500.
    Site site(site_map());
    Stay gone;
    gone.tid = "G";
    gone.zone = "staging";
    gone.reader = "stage-1";
    gone.arrived_ms = T0 + 50;
    site.restore({gone}, {});
    const inventory::PresentSummary dock{"dock-1", "r1", T0 + 9'000, 1, 1, true};
    const inventory::PresentPage dock_page{"dock-1", "r1", T0 + 9'000, 0, false,
                                           {{"P", "EP", T0 + 1'000, T0 + 8'000, 12, -50, -44, std::nullopt}}};
    const inventory::PresentSummary stage{"stage-1", "s1", T0 + 9'500, 0, 0, true};
    std::int64_t mono = 0;
    run(site,
        {
            {status("dock-1", ReaderState::connected, "r1", 8'500), {}, {}},
            {dock_page, {}, {}}, // the summary is not there yet: nothing is settled
            {dock, {"entered P receiving/dock-1 @1000 since 1000"}, {"P receiving dock-1 @1000 open"}},
            {dock, {}, {}}, // its refresh: nothing new
            {stage,
             {"left G staging/stage-1 @9500 since 50 departed"},
             {"G staging stage-1 @50 to 9500 departed"}},
        },
        mono);
    ASSERT_NE(site.open_stay("P"), nullptr);
    // The stay takes over the count the page gives, 12, as it takes the page's first read, 1000,
    // for its arrival.
    EXPECT_EQ(site.open_stay("P")->count, 12U);
}

// The lag is the newest stamp's, whatever the core's reckoning of the wall
// clock (the stamp 1 s behind it here).
TEST(InventorySite, LagIsFromTheNewestStamp) {
    Site site(site_map());
    (void)site.take(arrived("dock-1", "r1", 1, "A", 1'000), 0);
    (void)site.take(sighting("dock-1", "r1", 1, "A", 1'500, -50), 1'500);
    // Reckoned on from the arrival, the wall clock would be at 1'000 + 1'500 = 2'500 and the lag
    // 500. The newest stamp is 1'500, so the lag is 1'500.
    EXPECT_EQ(site.figures(T0 + 3'000).lag_ms, 1'500);
}

TEST(InventorySite, RefusalsAreCountedPerReaderAndSaidOnce) {
    Site site(site_map());
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        for (std::string &line :
             site.take(inventory::Refusal{"dock-1", "tag-monitor/dock-1/events", "not JSON"}, i)
                 .lines) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "refused a message of reader dock-1 on tag-monitor/dock-1/events: "
                         "not JSON; further refusals are counted in site/status"}));
    // A reader known only by refused messages is in the figures as well, and all three refusals
    // count though one line was written.
    EXPECT_EQ(site.figures(T0).readers.at(0).refused, 3U);
    // A reader in no zone is named once, as a zone of its own.
    const auto first = site.take(arrived("yard-9", "y1", 1, "A", 0), 10).lines;
    EXPECT_EQ(first, (std::vector<std::string>{
                         "reader yard-9 is in no zone of the map: it is a zone of its own"}));
    EXPECT_TRUE(site.take(arrived("yard-9", "y1", 2, "B", 0), 11).lines.empty());
}

TEST(InventorySite, TheSiteTopicsJson) {
    SiteEvent event;
    event.kind = SiteEventKind::moved;
    event.tid = "A";
    event.epc = "EA";
    event.zone = "staging";
    event.reader = "stage-1";
    event.from_zone = "receiving";
    event.from_reader = "dock-1";
    event.time_ms = T0 + 1200;
    event.since_ms = T0;
    event.id = "0123";
    // The whole string is compared, so the order of the keys and the three digits of the
    // milliseconds are part of what is checked, not only the values.
    EXPECT_EQ(
        inventory::site_event_json(event),
        R"({"id":"0123","event":"moved","tid":"A","epc":"EA","zone":"staging","reader":"stage-1",)"
        R"("time":"2026-12-18T00:00:01.200Z","since":"2026-12-18T00:00:00.000Z","from_zone":"receiving",)"
        R"("from_reader":"dock-1"})");
    inventory::SiteFigures figures;
    figures.zones = {{"receiving", 2}};
    figures.unknown = 1;
    // The fields are the reader, its state, whether it is lost, the events missed and the messages
    // refused. The numbers in these figures all differ, so two swapped fields would show in the
    // text.
    figures.readers = {{"dock-1", "lost", true, 3, 4}};
    figures.lag_ms = 250;
    EXPECT_EQ(
        inventory::site_status_json(figures, "running", {5, 6, 7}, T0 + 1000),
        R"({"state":"running","time":"2026-12-18T00:00:01.000Z","zones":{"receiving":2},"unknown":1,)"
        R"("lag_ms":250,"readers":{"dock-1":{"state":"lost","lost":true,"missed":3,"refused":4}},)"
        R"("refused_elsewhere":0,"queries":{"answered":5,"busy":6,"unanswerable":7}})");
}

} // namespace
