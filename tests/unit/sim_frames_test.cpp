// What reader-sim puts on the wire (sim/frames.cpp, sim/scanner.cpp,
// sim/tags.cpp): how it frames what a client sends, its reports' layout and
// tags, and each stream fault's bytes, against the model in sim_model.h.
#include "scanner.h"
#include "sim_client.h"
#include "sim_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace simtest;

// ---- Framing of what the client sends (in-process) ----

struct Scanned {
    // Frames are kept as dump text, which ends in a blank, so the expected strings below end in
    // one too. dropped has one entry for each call of the second callback.
    std::vector<std::string> frames;
    std::vector<std::uint64_t> dropped;
};

// Feeds the chunks in order to one scanner, so a frame may begin in one chunk and end in another.
// Nothing tells the scanner that the input is over, so an unfinished frame shows up in neither
// list.
Scanned scan(const std::vector<Bytes> &chunks) {
    Scanned scanned;
    sim::FrameScanner scanner(
        [&](const Bytes &frame) { scanned.frames.push_back(test::dump(frame)); },
        [&](std::uint64_t count) { scanned.dropped.push_back(count); });
    for (const Bytes &chunk : chunks) {
        scanner.feed(chunk.data(), chunk.size());
    }
    return scanned;
}

TEST(SimScanner, SplitsFramesTheWayTheMonitorDoes) {
    struct Case {
        const char *name;
        std::vector<const char *> chunks;
        std::vector<std::string> frames;
        std::vector<std::uint64_t> dropped;
    };
    // Dropped bytes are reported as runs, and a run ends at a frame or at the end of its chunk.
    // With the stray 00, the candidate 00 03 AA 00 01 61 07 has a wrong CRC; the search goes on
    // behind its first byte and finds the command at the fourth, so three bytes are dropped. An
    // unfinished candidate is held back, not dropped.
    const std::vector<Case> cases = {
        {"one frame", {"00 01 61 07 46"}, {"00 01 61 07 46 "}, {}},
        {"bytes around it", {"41 42 00 01 61 07 46 43"}, {"00 01 61 07 46 "}, {2, 1}},
        {"zeros before LEN start over", {"00 00 00 01 61 07 46"}, {"00 01 61 07 46 "}, {2}},
        {"split over chunks",
         {"00", "01 61", "07", "46 00 02 60 04", "C0 35"},
         {"00 01 61 07 46 ", "00 02 60 04 C0 35 "},
         {}},
        {"a run per chunk", {"41 42", "43"}, {}, {2, 1}},
        {"a wrong CRC is no command", {"00 01 61 07 47"}, {}, {5}},
        {"a stray 00 hides no command", {"00 03 AA 00 01 61 07 46"}, {"00 01 61 07 46 "}, {3}},
        {"unfinished", {"00 05 63 65"}, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> chunks;
        for (const char *chunk : c.chunks) {
            chunks.push_back(hex(chunk));
        }
        const Scanned scanned = scan(chunks);
        EXPECT_EQ(scanned.frames, c.frames) << c.name;
        EXPECT_EQ(scanned.dropped, c.dropped) << c.name;
    }
}

// 255 payload bytes make a frame of 259, the longest that the length byte allows. The 40 bytes
// before it hold no 00, so they are dropped as a single run.
TEST(SimScanner, TakesTheLongestFrame) {
    Bytes longest = test::compose(Bytes(255, 0x5A));
    Bytes noise(40, 0x41);
    append(noise, longest);
    const Scanned scanned = scan({noise});
    ASSERT_EQ(scanned.frames.size(), 1u);
    EXPECT_EQ(scanned.frames[0], test::dump(longest));
    EXPECT_EQ(scanned.dropped, std::vector<std::uint64_t>{40});

    sim::FrameScanner scanner([](const Bytes &) {}, [](std::uint64_t) {});
    // The length asks for five payload bytes and only two are there, so the scanner must keep all
    // four bytes for a later chunk.
    const Bytes partial = hex("00 05 63 65");
    scanner.feed(partial.data(), partial.size());
    EXPECT_EQ(test::dump(scanner.partial()), "00 05 63 65 ");
}

// ---- Reports ----

TEST(SimReports, LayoutCrcAndTagCycle) {
    // Three rounds over four tags, so each tag comes back twice and the order of the cycle can be
    // checked.
    constexpr int TAGS = 4;
    constexpr int REPORTS = 3 * TAGS;
    SimClient client({"--tags", std::to_string(TAGS), "--seed", "99", "--rate", "0", "--count",
                      std::to_string(REPORTS)});
    // A fatal failure inside a helper only leaves the helper. This wrapper stops the test itself,
    // which would otherwise read from a session that was not set up.
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    const Bytes stream = test::read_exactly(client.fd(), REPORTS * REPORT_BYTES, REPLY_MS);
    ASSERT_EQ(stream.size(), REPORTS * REPORT_BYTES);
    std::set<Bytes> epcs, tids;
    for (int k = 0; k < REPORTS; ++k) {
        const Bytes report = slice(stream, k * REPORT_BYTES, REPORT_BYTES);
        // The report of the same tag in the first round: for k = 6 that is 6 % 4 = 2, so report 6
        // must carry the EPC and TID of report 2.
        const Bytes first_of_tag = slice(stream, (k % TAGS) * REPORT_BYTES, REPORT_BYTES);
        SCOPED_TRACE("report " + std::to_string(k) + ": " + test::dump(report));
        // The length 1F is 31, which with the four framing bytes makes 35. The EPC is at 6 to 17,
        // the raw value at 18 and 19, a 00 at 20, the TID at 21 to 32 and the CRC in the last two
        // bytes.
        EXPECT_EQ(test::dump(slice(report, 0, 6)), "00 1F 97 01 00 00 ");
        EXPECT_EQ(report[20], 0x00);
        EXPECT_TRUE(frame_crc_ok(report));
        // The high byte comes first: 07 D0 is 2000, the lower limit. The value is only held to a
        // range here; the exact bytes are compared in the next test.
        const unsigned raw = report[18] * 256u + report[19];
        EXPECT_GE(raw, 2000u);
        EXPECT_LE(raw, 12000u);
        EXPECT_EQ(slice(report, 6, 12), slice(first_of_tag, 6, 12)) << "EPC of tag " << k % TAGS;
        EXPECT_EQ(slice(report, 21, 12), slice(first_of_tag, 21, 12)) << "TID of tag " << k % TAGS;
        epcs.insert(slice(report, 6, 12));
        tids.insert(slice(report, 21, 12));
    }
    // The loop shows that a tag keeps its ids, and the sizes of the sets show that no two tags
    // share one.
    EXPECT_EQ(epcs.size(), static_cast<std::size_t>(TAGS));
    EXPECT_EQ(tids.size(), static_cast<std::size_t>(TAGS));
    // --count: the reports end, the connection stays and still answers.
    ASSERT_TRUE(test::write_all(client.fd(), hex(STARTUP[0].command)));
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), REPLY_BYTES, REPLY_MS)),
              test::dump(hex(STARTUP[0].reply)));
    EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS));
}

TEST(SimReports, FollowTheSeededDerivation) {
    struct Case {
        std::uint64_t seed;
        int tags;
    };
    // The seeds include 0 and the largest 64-bit value. Seven reports are more than the tags of
    // any case, so the cycle wraps in each.
    for (const Case &c : std::vector<Case>{{1, 3}, {0, 1}, {42, 5}, {18446744073709551615u, 2}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.tags) + " tags");
        constexpr int REPORTS = 7;
        Sim sim({"--seed", std::to_string(c.seed), "--tags", std::to_string(c.tags), "--rate", "0",
                 "--count", std::to_string(REPORTS)});
        ASSERT_GT(sim.port(), 0);
        // Computed once and used for both connections: the second must start again from the seed
        // and not go on where the first stopped. The first connection is closed at the end of its
        // round, before the second opens.
        const Bytes expected = Model(c.seed, c.tags).session(REPORTS);
        // Every connection gets the same transcript.
        for (int connection = 0; connection < 2; ++connection) {
            const harness::Fd fd = start_session(sim);
            ASSERT_TRUE(fd);
            EXPECT_EQ(test::dump(test::read_exactly(fd.get(), expected.size(), REPLY_MS)),
                      test::dump(expected));
        }
    }
}

TEST(SimReports, AnotherSeedGivesOtherTags) {
    std::vector<Bytes> streams;
    for (const char *seed : {"1", "2"}) {
        SimClient client({"--seed", seed, "--rate", "0", "--count", "3"});
        ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
        streams.push_back(test::read_exactly(client.fd(), 3 * REPORT_BYTES, REPLY_MS));
        ASSERT_EQ(streams.back().size(), 3 * REPORT_BYTES);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        // Reports have a fixed length, so report k starts at k * REPORT_BYTES; 6 and 21 are the
        // places of EPC and TID within it.
        const std::size_t at = k * REPORT_BYTES;
        EXPECT_NE(slice(streams[0], at + 6, 12), slice(streams[1], at + 6, 12)) << "EPC " << k;
        EXPECT_NE(slice(streams[0], at + 21, 12), slice(streams[1], at + 21, 12)) << "TID " << k;
    }
}

// ---- Faults ----

// "--fault=NAME" for each blank-separated name.
std::vector<std::string> fault_args(const std::string &faults) {
    std::vector<std::string> args;
    for (std::size_t at = 0; at != std::string::npos;) {
        // For "garbage zero-length" the first blank is at 7, giving "garbage", and the next name
        // starts at 8. No further blank is found, so substr runs to the end of the text and at
        // becomes npos, which ends the loop. Two blanks in a row would give an empty name.
        const std::size_t blank = faults.find(' ', at);
        args.push_back("--fault=" + faults.substr(at, blank - at));
        at = blank == std::string::npos ? blank : blank + 1;
    }
    return args;
}

// Each fault's bytes on the wire, exactly, and what a receiver following the
// monitor's rules makes of them: every reply and every report with a right
// CRC, whole, and nothing else.
TEST(SimFaults, ShapeTheStreamAsDocumented) {
    struct Case {
        const char *faults;
        ModelFaults model;
    };
    // The last case sets its faults by position, so it depends on the order of the members in
    // ModelFaults. A member put in front of these four would change its meaning without an error.
    const std::vector<Case> cases = {
        {"garbage", {.garbage = true}},
        {"zero-length", {.zero_length = true}},
        {"oversize", {.oversize = true}},
        {"bad-crc", {.bad_crc = true}},
        {"garbage zero-length oversize bad-crc", {true, true, true, true}},
    };
    constexpr int REPORTS = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        std::vector<std::string> args = {"--seed", "5",       "--rate",
                                         "0",      "--count", std::to_string(REPORTS)};
        const auto faults = fault_args(c.faults);
        args.insert(args.end(), faults.begin(), faults.end());
        SimClient client(args);
        ASSERT_NO_FATAL_FAILURE(client.open_session());
        // No --tags is given, so the 3 here must match the number of tags the simulator uses by
        // default.
        const Bytes expected = Model(5, 3, c.model).session(REPORTS);
        const Bytes stream = test::read_exactly(client.fd(), expected.size(), REPLY_MS);
        ASSERT_EQ(test::dump(stream), test::dump(expected));
        // The read above stops at the expected length; this shows that no more bytes follow.
        EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS / 3));

        std::vector<Bytes> wanted;
        wanted.reserve(STARTUP.size() + REPORTS);
        // The same seed without the faults that only add bytes, so its reports must equal those
        // inside the disturbed stream. bad_crc stays, because it changes the report itself. The
        // oversize frame is not among the wanted ones, since a receiver with the monitor's buffer
        // cannot take it.
        Model clean(5, 3, {.bad_crc = c.model.bad_crc});
        for (const Exchange &exchange : STARTUP) {
            wanted.push_back(hex(exchange.reply));
        }
        for (int k = 0; k < REPORTS; ++k) {
            const Bytes report = clean.report();
            // A report with a wrong CRC is no frame: the monitor prints nothing for it.
            EXPECT_EQ(frame_crc_ok(report), !c.model.bad_crc) << "report " << k;
            if (!c.model.bad_crc) {
                wanted.push_back(report);
            }
        }
        const std::vector<Bytes> seen = monitor_frames(stream);
        // Stops at a different count, because the loop below indexes wanted by the size of seen.
        ASSERT_EQ(seen.size(), wanted.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(test::dump(seen[i]), test::dump(wanted[i])) << "frame " << i;
        }
    }
}

TEST(SimFaults, GarbageNeverHoldsAStartByte) {
    // Garbage before each of many frames: a 00 in any run would be taken
    // below for the report's start byte.
    constexpr int REPORTS = 200;
    SimClient client(
        {"--fault", "garbage", "--seed", "77", "--rate", "0", "--count", std::to_string(REPORTS)});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    Bytes stream;
    std::size_t garbage = 0;
    for (int k = 0; k < REPORTS; ++k) {
        // Up to the report's start byte, then the rest of the report.
        for (;;) {
            // The length of a garbage run is not known in advance, so the bytes are read singly
            // until the first 00.
            const Bytes byte = test::read_exactly(client.fd(), 1, REPLY_MS);
            ASSERT_EQ(byte.size(), 1u) << "report " << k;
            append(stream, byte);
            if (byte[0] == 0x00) {
                break;
            }
            ++garbage;
        }
        const Bytes rest = test::read_exactly(client.fd(), REPORT_BYTES - 1, REPLY_MS);
        ASSERT_EQ(rest.size(), REPORT_BYTES - 1);
        append(stream, rest);
        // The third byte of a report is 0x97. If the 00 had belonged to the garbage, the 35 bytes
        // would be out of step and another byte would stand here.
        EXPECT_EQ(stream[stream.size() - REPORT_BYTES + 2], 0x97) << "report " << k;
    }
    // Between 200 and 1600 bytes over 200 reports, an average of one to eight a run.
    EXPECT_GE(garbage, static_cast<std::size_t>(REPORTS));
    EXPECT_LE(garbage, static_cast<std::size_t>(8 * REPORTS));
    EXPECT_EQ(monitor_frames(stream).size(), static_cast<std::size_t>(REPORTS));
}

TEST(SimFaults, OversizeFrameHasNoZeroPastTheMonitorsBuffer) {
    const Bytes frame = Model::oversize();
    ASSERT_EQ(frame.size(), OVERSIZE_BYTES);
    EXPECT_EQ(test::dump(slice(frame, 0, 4)), "00 FF 96 EE ");
    EXPECT_EQ(test::dump(slice(frame, 255, 4)), "EE EE 57 B5 ");
    // Starts at 1 because byte 0 is the start byte. A receiver that gives up at its buffer's end
    // and searches the rest then finds no start byte there, and the next report is not swallowed.
    for (std::size_t i = 1; i < frame.size(); ++i) {
        EXPECT_NE(frame[i], 0x00) << "byte " << i;
    }
    // And that is the frame on the wire (the exact stream is checked above).
    SimClient client({"--fault", "oversize", "--rate", "0", "--count", "1"});
    ASSERT_NO_FATAL_FAILURE(client.ask_for_reports());
    EXPECT_EQ(test::dump(test::read_exactly(client.fd(), OVERSIZE_BYTES, REPLY_MS)),
              test::dump(frame));
}

// ---- The faults that only a receiver checking CRCs survives ----


// The frames of the log that a receiver must find: whole, with a right CRC.
std::vector<Bytes> whole_frames(const std::vector<SentLine> &sent, bool skip_odd_reports) {
    std::vector<Bytes> frames;
    for (const SentLine &line : sent) {
        // Lines named "bytes" are raw runs and not frames. A frame that was not sent whole, or
        // whose CRC is wrong, is nothing a receiver could find.
        if (line.what == "bytes" || line.status != "whole" || !frame_crc_ok(line.bytes)) {
            continue;
        }
        // The number follows the seven characters of "report ". Odd numbers are the extra reports
        // that cut sends first in each pair: 1 is extra and 2 is the real one.
        if (skip_odd_reports && line.what.starts_with("report ") &&
            std::stoul(line.what.substr(7)) % 2 == 1) {
            continue;
        }
        frames.push_back(line.bytes);
    }
    return frames;
}

// One line for each frame, so a failed comparison shows which frame is missing or extra.
std::string dumps(const std::vector<Bytes> &frames) {
    std::string text;
    for (const Bytes &frame : frames) {
        text += test::dump(frame) + "\n";
    }
    return text;
}

// The bytes on the wire, exactly, the log as their faithful record, and what
// a receiver that checks CRCs finds in them: every real frame, nothing else.
// cut's extra reports come first in each pair of reports; where its pause
// is over the byte wait (given here as pauses at their tenth byte), the
// receiver must lose them and nothing else.
TEST(SimFaults, NoiseLongFrameAndCutShapeTheStreamAsDocumented) {
    struct Case {
        const char *faults;
        ModelFaults model;
    };
    const std::vector<Case> cases = {
        {"noise", {.noise = true}},
        {"long-frame", {.long_frame = true}},
        {"cut=1", {.cut = true}},
        {"noise zero-length cut=1", {.zero_length = true, .noise = true, .cut = true}},
        {"garbage zero-length oversize bad-crc noise long-frame cut=1",
         {true, true, true, true, true, true, true}},
    };
    constexpr int REPORTS = 6;
    for (const std::uint64_t seed : {5u, 9u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.faults) + ", seed " + std::to_string(seed));
            std::vector<std::string> args = {
                "--seed",  std::to_string(seed),    "--rate",       "0",
                "--count", std::to_string(REPORTS), "--log-reports"};
            const auto faults = fault_args(c.faults);
            args.insert(args.end(), faults.begin(), faults.end());
            SimClient client(args);
            ASSERT_NO_FATAL_FAILURE(client.open_session());
            const Bytes expected = Model(seed, 3, c.model).session(REPORTS);
            const Bytes stream = test::read_exactly(client.fd(), expected.size(), REPLY_MS);
            ASSERT_EQ(test::dump(stream), test::dump(expected));
            EXPECT_TRUE(quiet_for(client.fd(), QUIET_MS / 3));

            // With cut each counted report has an extra one before it, so the log must hold 12
            // reports and not 6.
            const auto sent = sent_lines(client.sim, c.model.cut ? 2 * REPORTS : REPORTS);
            Bytes logged;
            std::set<std::size_t> pauses;
            for (const SentLine &line : sent) {
                if (line.what != "bytes") {
                    EXPECT_EQ(line.status, "whole") << line.what;
                }
                if (c.model.cut && line.what.starts_with("report ") &&
                    std::stoul(line.what.substr(7)) % 2 == 1) {
                    // Taken before the report is appended, so logged.size() is where it starts. A
                    // report starting at byte 40 has its pause at 50, with ten bytes before it and
                    // 25 after.
                    pauses.insert(logged.size() + 10);
                }
                append(logged, line.bytes);
            }
            EXPECT_EQ(test::dump(logged), test::dump(stream)) << "the log records every byte";
            // Without pauses the cut reports count as whole, so the odd ones are wanted here. With
            // the pauses, below, they must be gone and the others must remain.
            EXPECT_EQ(dumps(crc_frames(stream)), dumps(whole_frames(sent, false)));
            if (c.model.cut) {
                EXPECT_EQ(dumps(crc_frames(stream, pauses)), dumps(whole_frames(sent, true)));
            }
        }
    }
}

// Over many frames: noise holds plenty of 00s, long frames are legal and
// end in 00, and still no false frame comes of them.
TEST(SimFaults, NoiseAndExtraReportsNeverHoldAFalseFrame) {
    // No model is used in this test: the stream is put together from the log and then compared
    // with the wire.
    constexpr int REPORTS = 150;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SimClient client({"--seed", std::to_string(seed), "--rate", "0", "--count",
                          std::to_string(REPORTS), "--log-reports", "--fault", "noise", "--fault",
                          "zero-length", "--fault", "long-frame", "--fault", "cut=1"});
        ASSERT_NO_FATAL_FAILURE(client.open_session());
        const auto sent = sent_lines(client.sim, 2 * REPORTS);
        Bytes stream;
        std::set<std::size_t> pauses;
        std::size_t noise_zeros = 0;
        std::size_t long_frames = 0;
        for (const SentLine &line : sent) {
            if (line.what == "bytes") {
                // Less the stray 00 00 of zero-length at the end of each run.
                noise_zeros += static_cast<std::size_t>(
                                   std::count(line.bytes.begin(), line.bytes.end(), 0x00)) -
                               2;
            } else if (line.what == "frame" && line.bytes.size() > 255) {
                // Longer than 255 bytes means a length byte of 252 or more: 252 + 4 = 256. Shorter
                // lines named "frame" need no check here.
                ++long_frames;
                EXPECT_TRUE(frame_crc_ok(line.bytes));
                EXPECT_EQ(line.bytes[2], 0x98);
                EXPECT_GE(line.bytes[1], 252);
                // The last two bytes are the CRC, so the payload ends at size - 3. The byte at
                // size - 6 is the fourth from its end.
                EXPECT_EQ(line.bytes[line.bytes.size() - 3], 0x00) << "the payload ends in 00";
                EXPECT_EQ(line.bytes[line.bytes.size() - 6], 0x00);
            } else if (line.what.starts_with("report ") &&
                       std::stoul(line.what.substr(7)) % 2 == 1) {
                pauses.insert(stream.size() + 10);
            }
            append(stream, line.bytes);
        }
        EXPECT_EQ(test::dump(test::read_exactly(client.fd(), stream.size(), REPLY_MS)),
                  test::dump(stream));
        // Guards against an empty success: unless the noise held 00s and a long frame came with
        // each counted report, the comparisons below would prove little.
        EXPECT_GE(noise_zeros, static_cast<std::size_t>(REPORTS));
        EXPECT_EQ(long_frames, static_cast<std::size_t>(REPORTS));
        EXPECT_EQ(dumps(crc_frames(stream)), dumps(whole_frames(sent, false)));
        EXPECT_EQ(dumps(crc_frames(stream, pauses)), dumps(whole_frames(sent, true)));
    }
}

} // namespace
