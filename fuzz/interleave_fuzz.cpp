// Real frames with arbitrary bytes between them, through the splitter: every
// real frame comes out, in order, unless the arbitrary bytes themselves hold
// a frame whose CRC happens to check (the one false frame a CRC can't catch).
//
// The input is a list of records: a tag byte, a count byte, then that many
// bytes. An odd tag makes them the payload of a real frame, an even one puts
// them into the stream as they are.
#include "splitter.h"

#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

Bytes compose(const std::uint8_t *payload, int count) {
    Bytes frame(static_cast<std::size_t>(count) + QUORVIN_FRAME_OVERHEAD);
    check(quorvin_compose_bin(payload, count, frame.data(), static_cast<int>(frame.size())) ==
          static_cast<int>(frame.size()));
    return frame;
}

void take(const quorvin_splitter &splitter, int n, std::vector<Bytes> &out) {
    check(n > 0 && n == quorvin_split_frame_length(&splitter));
    const std::uint8_t *frame = quorvin_split_frame(&splitter);
    check(frame[0] == QUORVIN_START_BYTE && n == frame[QUORVIN_LEN_INDEX] + QUORVIN_FRAME_OVERHEAD);
    check(_quorvin_crc(frame + 1, static_cast<std::size_t>(n) - 1) == 0);
    out.emplace_back(frame, frame + n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Bytes stream;
    std::vector<Bytes> real;
    for (std::size_t i = 0; i + 2 <= size;) {
        const bool is_frame = (data[i] & 1) != 0;
        const std::size_t count = std::min<std::size_t>(data[i + 1], size - i - 2);
        const std::uint8_t *bytes = data + i + 2;
        i += 2 + count;
        if (is_frame && count > 0) {
            real.push_back(compose(bytes, static_cast<int>(count)));
            stream.insert(stream.end(), real.back().begin(), real.back().end());
        } else {
            stream.insert(stream.end(), bytes, bytes + count);
        }
    }

    quorvin_splitter splitter{};
    std::vector<Bytes> out;
    for (std::uint8_t byte : stream) {
        for (int n = quorvin_split_feed(&splitter, byte, QUORVIN_FRAME_MAX);
             n != QUORVIN_SPLIT_NEED_MORE; n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX)) {
            take(splitter, n, out);
        }
    }
    // The stream pauses: whatever a false candidate held comes out too.
    while (quorvin_split_candidate_length(&splitter) > 0 || quorvin_split_waiting(&splitter)) {
        quorvin_split_abandon(&splitter);
        for (int n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX); n != QUORVIN_SPLIT_NEED_MORE;
             n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX)) {
            take(splitter, n, out);
        }
    }
    check(splitter.dropped + [&] {
        std::size_t delivered = 0;
        for (const Bytes &frame : out) {
            delivered += frame.size();
        }
        return delivered;
    }() == stream.size());

    // The real frames, in order, among what came out; anything else that came
    // out must have been made of arbitrary bytes, and only then may a real
    // frame be missing.
    std::size_t next = 0;
    bool false_frame = false;
    for (const Bytes &frame : out) {
        if (next < real.size() && frame == real[next]) {
            ++next;
        } else {
            false_frame = true;
        }
    }
    check(next == real.size() || false_frame);
    return 0;
}
