// Real frames with arbitrary bytes between them, through the splitter: every
// frame that comes out is the stream's bytes where it stands, and every real
// frame comes out, in order, unless a false frame that came out overlaps it
// (arbitrary bytes that hold a frame whose CRC happens to check, the one
// false frame a CRC can't catch, may swallow the real frames it covers and
// no others).
//
// The input is a list of records: a tag byte, a count byte, then that many
// bytes. An odd tag makes them the payload of a real frame, an even one puts
// them into the stream as they are.
#include "splitter.h"

#include <algorithm>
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

struct Placed {
    std::size_t offset; // in the stream
    Bytes bytes;
};

bool overlap(const Placed &a, const Placed &b) {
    return a.offset < b.offset + b.bytes.size() && b.offset < a.offset + a.bytes.size();
}

// The splitter gives up or delivers every byte in stream order, so a frame
// stands where the bytes dropped and delivered before it end.
void take(const quorvin_splitter &splitter, int n, const Bytes &stream, std::size_t &delivered,
          std::vector<Placed> &out) {
    check(n > 0 && n == quorvin_split_frame_length(&splitter));
    const std::uint8_t *frame = quorvin_split_frame(&splitter);
    check(frame[0] == QUORVIN_START_BYTE && n == frame[QUORVIN_LEN_INDEX] + QUORVIN_FRAME_OVERHEAD);
    check(_quorvin_crc(frame + 1, static_cast<std::size_t>(n) - 1) == 0);
    const std::size_t offset = splitter.dropped + delivered;
    check(offset + static_cast<std::size_t>(n) <= stream.size() &&
          std::equal(frame, frame + n, stream.begin() + static_cast<std::ptrdiff_t>(offset)));
    delivered += static_cast<std::size_t>(n);
    out.push_back({offset, Bytes(frame, frame + n)});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Bytes stream;
    std::vector<Placed> real;
    for (std::size_t i = 0; i + 2 <= size;) {
        const bool is_frame = (data[i] & 1) != 0;
        const std::size_t count = std::min<std::size_t>(data[i + 1], size - i - 2);
        const std::uint8_t *bytes = data + i + 2;
        i += 2 + count;
        if (is_frame && count > 0) {
            real.push_back({stream.size(), compose(bytes, static_cast<int>(count))});
            stream.insert(stream.end(), real.back().bytes.begin(), real.back().bytes.end());
        } else {
            stream.insert(stream.end(), bytes, bytes + count);
        }
    }

    quorvin_splitter splitter{};
    std::vector<Placed> out;
    std::size_t delivered = 0;
    for (std::uint8_t byte : stream) {
        for (int n = quorvin_split_feed(&splitter, byte, QUORVIN_FRAME_MAX);
             n != QUORVIN_SPLIT_NEED_MORE; n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX)) {
            take(splitter, n, stream, delivered, out);
        }
    }
    // The stream pauses: whatever a false candidate held comes out too.
    while (quorvin_split_candidate_length(&splitter) > 0 || quorvin_split_waiting(&splitter)) {
        quorvin_split_abandon(&splitter);
        for (int n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX); n != QUORVIN_SPLIT_NEED_MORE;
             n = quorvin_split_next(&splitter, QUORVIN_FRAME_MAX)) {
            take(splitter, n, stream, delivered, out);
        }
    }
    check(splitter.dropped + delivered == stream.size());

    // Each real frame came out where it stands, or a false frame that came out
    // covers part of it. Frames come out in stream order, so one pass pairs them.
    std::size_t at = 0;
    for (const Placed &frame : real) {
        while (at < out.size() && out[at].offset < frame.offset) {
            ++at;
        }
        if (at < out.size() && out[at].offset == frame.offset && out[at].bytes == frame.bytes) {
            continue;
        }
        check(std::any_of(out.begin(), out.end(), [&](const Placed &false_frame) {
            return overlap(false_frame, frame) &&
                   !std::any_of(real.begin(), real.end(), [&](const Placed &r) {
                       return r.offset == false_frame.offset && r.bytes == false_frame.bytes;
                   });
        }));
    }
    return 0;
}
