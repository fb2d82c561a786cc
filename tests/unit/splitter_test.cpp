// The frame splitter on byte strings, without sockets: which frames come out
// of a stream, in which order, and how many bytes were given up.
#include "splitter.h"
#include "support.h"

#include <gtest/gtest.h>

using test::Bytes;
using test::cat;
using test::hex;
using test::numbered_report;

namespace {

constexpr int MONITOR_LONGEST = QUORVIN_FRAME_BUFFER_SIZE - 1;

struct Split {
    std::vector<std::string> out; // each frame's bytes, or "too long"
    std::uint64_t dropped = 0;
    int open = 0; // bytes of the candidate still open at the end
};

void take(quorvin_splitter &s, int result, Split &split) {
    if (result == QUORVIN_SPLIT_TOO_LONG) {
        split.out.emplace_back("too long");
        return;
    }
    ASSERT_GT(result, 0);
    ASSERT_EQ(result, quorvin_split_frame_length(&s));
    const std::uint8_t *frame = quorvin_split_frame(&s);
    split.out.push_back(test::dump(Bytes(frame, frame + result)));
}

// Feeds the pieces one byte at a time, with a pause (the receive's byte wait
// running out) between one piece and the next.
Split split(const std::vector<Bytes> &pieces, int longest = MONITOR_LONGEST) {
    quorvin_splitter s{};
    Split split;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            quorvin_split_abandon(&s);
            for (int r = quorvin_split_next(&s, longest); r != QUORVIN_SPLIT_NEED_MORE;
                 r = quorvin_split_next(&s, longest)) {
                take(s, r, split);
            }
        }
        for (std::uint8_t byte : pieces[i]) {
            for (int r = quorvin_split_feed(&s, byte, longest); r != QUORVIN_SPLIT_NEED_MORE;
                 r = quorvin_split_next(&s, longest)) {
                take(s, r, split);
            }
        }
    }
    EXPECT_FALSE(quorvin_split_waiting(&s)) << "every byte fed has been examined";
    split.dropped = s.dropped;
    split.open = quorvin_split_candidate_length(&s);
    return split;
}

Bytes with_wrong_crc(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// A frame of LEN len whose payload ends in 00 bytes, with a correct CRC.
Bytes long_frame(int len) {
    Bytes payload(static_cast<std::size_t>(len), 0x00);
    for (int i = 0; i < len / 2; ++i) {
        payload[static_cast<std::size_t>(i)] = 0x5A;
    }
    payload[0] = 0x96;
    return test::compose(payload);
}

const Bytes SMALL = hex("00 01 5A 87 DF");

} // namespace

TEST(Splitter, FindsTheRealFramesInAStream) {
    struct Case {
        const char *name;
        std::vector<Bytes> pieces;
        std::vector<std::string> out;
        std::uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"one frame", {SMALL}, {test::dump(SMALL)}, 0},
        {"bytes before the start byte are dropped",
         {hex("FF 13 00 01 5A 87 DF")},
         {test::dump(SMALL)},
         2},
        {"a stray 00 in noise hides no frame",
         {hex("FF 00 03 AA BB 00 01 5A 87 DF")},
         {test::dump(SMALL)},
         5},
        {"a zero LEN is the next start byte",
         {hex("00 00 00 01 5A 87 DF")},
         {test::dump(SMALL)},
         2},
        {"a wrong CRC is no frame", {with_wrong_crc(SMALL)}, {}, 5},
        {"a made-up 0x97 frame is no frame", {hex("00 01 97 12 34")}, {}, 5},
        {"back to back",
         {cat({numbered_report(1), SMALL, numbered_report(2)})},
         {test::dump(numbered_report(1)), test::dump(SMALL), test::dump(numbered_report(2))},
         0},
        {"frames inside a candidate that was no frame come out in order",
         {cat({hex("00 0C"), SMALL, hex("00 01 5A 87 DF 11 22 33 44")})},
         {test::dump(SMALL), test::dump(SMALL)},
         6},
        {"a report with a wrong CRC between good ones",
         {cat({numbered_report(1), with_wrong_crc(numbered_report(2)), numbered_report(3)})},
         {test::dump(numbered_report(1)), test::dump(numbered_report(3))},
         35},
        {"a frame too long for the buffer is consumed whole, 00 bytes in its tail and all",
         {cat({long_frame(255), numbered_report(1), numbered_report(2), numbered_report(3)})},
         {"too long", test::dump(numbered_report(1)), test::dump(numbered_report(2)),
          test::dump(numbered_report(3))},
         0},
        {"a too-long candidate with a wrong CRC is examined again",
         {cat({with_wrong_crc(long_frame(255)), numbered_report(1), numbered_report(2)})},
         {test::dump(numbered_report(1)), test::dump(numbered_report(2))},
         259},
    };
    for (const Case &c : cases) {
        // Then the stream pauses: a false candidate left open gives up the
        // frames it swallowed.
        std::vector<Bytes> pieces = c.pieces;
        pieces.emplace_back();
        const Split result = split(pieces);
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.dropped, c.dropped) << c.name;
        EXPECT_EQ(result.open, 0) << c.name;
    }
}

TEST(Splitter, APauseGivesUpTheOpenCandidateOnly) {
    const Bytes cut = numbered_report(1);
    const Bytes head(cut.begin(), cut.begin() + 10);
    const Bytes tail(cut.begin() + 10, cut.end());
    // The tail's own 00 bytes start false candidates that swallow the reports
    // after it; none passes its CRC, so both reports still come out.
    const Split after_pause =
        split({head, cat({tail, numbered_report(2), numbered_report(3)}), {}});
    EXPECT_EQ(after_pause.out, (std::vector<std::string>{test::dump(numbered_report(2)),
                                                         test::dump(numbered_report(3))}));
    EXPECT_EQ(after_pause.dropped, cut.size());

    // A false candidate open at the pause is examined again: the frames it
    // swallowed whole come out.
    const Split false_open =
        split({cat({hex("00 C8"), numbered_report(1), numbered_report(2)}), {}});
    EXPECT_EQ(false_open.out, (std::vector<std::string>{test::dump(numbered_report(1)),
                                                        test::dump(numbered_report(2))}));
    EXPECT_EQ(false_open.dropped, 2u);

    // The pause comes inside a real frame that a false candidate covers: the
    // false candidate is given up, and so is that frame, which the pause cut
    // as well (a frame with a pause inside never comes out).
    const Bytes covered = numbered_report(1);
    const Split covered_cut =
        split({cat({hex("00 C8"), Bytes(covered.begin(), covered.begin() + 10)}),
               cat({Bytes(covered.begin() + 10, covered.end()), numbered_report(2)}), {}});
    EXPECT_EQ(covered_cut.out, std::vector<std::string>{test::dump(numbered_report(2))});

    const Split silent = split({{}, {}, SMALL});
    EXPECT_EQ(silent.out, std::vector<std::string>{test::dump(SMALL)});
}

TEST(Splitter, TheLongestFrameDependsOnTheCaller) {
    for (int len : {251, 252, 255}) {
        const Bytes frame = long_frame(len);
        const bool fits = len + QUORVIN_FRAME_OVERHEAD <= MONITOR_LONGEST;
        EXPECT_EQ(split({frame}).out,
                  std::vector<std::string>{fits ? test::dump(frame) : "too long"})
            << "LEN " << len;
        EXPECT_EQ(split({frame}, QUORVIN_FRAME_MAX).out,
                  std::vector<std::string>{test::dump(frame)})
            << "LEN " << len;
    }
}

TEST(Splitter, TheCandidateBegunIsVisible) {
    quorvin_splitter s{};
    for (std::uint8_t byte : hex("41 00 05 63")) {
        EXPECT_EQ(quorvin_split_feed(&s, byte, MONITOR_LONGEST), QUORVIN_SPLIT_NEED_MORE);
    }
    ASSERT_EQ(quorvin_split_candidate_length(&s), 3);
    EXPECT_EQ(Bytes(quorvin_split_candidate(&s), quorvin_split_candidate(&s) + 3), hex("00 05 63"));
    EXPECT_EQ(s.state, quorvin_split_state::collecting);
    quorvin_split_abandon(&s);
    EXPECT_EQ(quorvin_split_candidate_length(&s), 0);
    EXPECT_TRUE(quorvin_split_waiting(&s)) << "05 and 63 wait to be examined again";
}
