/*
 * Rebuilds the bytes a simulator should send and finds the frames a receiver should accept in a
 * stream, so that tests can compare both with what really happened. The builders take their
 * numbers from generators passed by reference, so the order and count of draws are part of the
 * result. The frame finders share one CRC check and step on by a single byte after each rejected
 * candidate.
 */
#include "sim_model.h"

#include "frame.h"

namespace simtest {

Bytes all_startup_commands() {
    Bytes bytes;
    for (const Exchange &exchange : STARTUP) {
        const Bytes command = hex(exchange.command);
        bytes.insert(bytes.end(), command.begin(), command.end());
    }
    const Bytes start = hex(START_REPORTS);
    bytes.insert(bytes.end(), start.begin(), start.end());
    return bytes;
}

void append(Bytes &to, const Bytes &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

Bytes slice(const Bytes &bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

bool frame_crc_ok(const Bytes &frame) {
    // Running the CRC over LEN, payload and the stored CRC together leaves 0 for a whole frame;
    // the start byte is not covered.
    return frame.size() >= 4 && _quorvin_crc(frame.data() + 1, frame.size() - 1) == 0;
}

Bytes model_id(SplitMix64 &generator) {
    const std::uint64_t high = generator.next();
    const std::uint64_t low = generator.next();
    Bytes id;
    for (int shift = 56; shift >= 0; shift -= 8) {
        id.push_back(static_cast<std::uint8_t>(high >> shift));
    }
    // The second draw gives its four high bytes only, which with the first eight makes 12; its low
    // half is dropped.
    for (int shift = 56; shift >= 32; shift -= 8) {
        id.push_back(static_cast<std::uint8_t>(low >> shift));
    }
    return id;
}

bool no_false_frame_from(const Bytes &bytes, std::size_t from, std::size_t to, std::size_t known) {
    for (std::size_t i = from; i < to; ++i) {
        if (bytes[i] != 0x00) {
            continue;
        }
        // A 00 in the last known byte has no known LEN, so the candidate cannot be ruled out and
        // counts as a failure.
        if (i + 1 >= known) {
            return false;
        }
        if (bytes[i + 1] == 0x00) {
            continue;
        }
        // LEN 02 gives 6 bytes: the start byte, LEN, two of payload and two of CRC.
        const std::size_t end = i + bytes[i + 1] + 4;
        if (end > known || frame_crc_ok(slice(bytes, i, end - i))) {
            return false;
        }
    }
    return true;
}

std::uint8_t model_noise_byte(SplitMix64 &draws) {
    // A 00 costs one draw and other bytes two, so a changed order would shift all later noise.
    return draws.next() % 4 == 0 ? 0x00 : static_cast<std::uint8_t>(1 + draws.next() % 255);
}

Bytes model_report(const Bytes &epc, const Bytes &tid, unsigned raw) {
    Bytes payload = {0x97, 0x01, 0x00, 0x00};
    append(payload, epc);
    payload.push_back(static_cast<std::uint8_t>(raw >> 8));
    payload.push_back(static_cast<std::uint8_t>(raw));
    payload.push_back(0x00);
    append(payload, tid);
    return compose(payload);
}

std::vector<Bytes> crc_frames(const Bytes &stream, const std::set<std::size_t> &pauses) {
    std::vector<Bytes> frames;
    std::set<std::size_t> waiting = pauses;
    std::size_t at = 0;
    while (at < stream.size()) {
        // A pause that came before the candidate began has dropped nothing.
        waiting.erase(waiting.begin(), waiting.upper_bound(at));
        if (stream[at] != 0x00 || at + 1 >= stream.size() || stream[at + 1] == 0x00) {
            ++at;
            continue;
        }
        const std::size_t end = at + stream[at + 1] + 4;
        const auto pause = waiting.begin();
        // With a candidate at 10 and LEN 02, end is 16: a pause before byte 11 to 15 breaks it,
        // one before 16 comes too late.
        if (pause != waiting.end() && *pause < end) {
            waiting.erase(pause);
            ++at;
        } else if (end <= stream.size() && frame_crc_ok(slice(stream, at, end - at))) {
            frames.push_back(slice(stream, at, end - at));
            at = end;
        } else {
            ++at;
        }
    }
    return frames;
}

std::vector<Bytes> monitor_frames(const Bytes &stream, const std::set<std::size_t> &pauses) {
    std::vector<Bytes> frames = crc_frames(stream, pauses);
    // LEN 251 makes 255 bytes and is kept; LEN 252 makes 256 and is dropped.
    std::erase_if(frames, [](const Bytes &frame) { return frame.size() >= MONITOR_BUFFER; });
    return frames;
}

std::optional<SentLine> parse_sent(const std::string &line) {
    const std::string prefix = "reader-sim: sent ";
    const auto open = line.find(" [");
    const auto close = line.find(']');
    if (!line.starts_with(prefix) || open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    SentLine sent;
    sent.what = line.substr(prefix.size(), open - prefix.size());
    sent.bytes = hex(line.substr(open + 2, close - open - 2));
    // Skips the bracket and the space after it; a line that ends at the bracket has an empty
    // status.
    sent.status = close + 2 <= line.size() ? line.substr(close + 2) : "";
    return sent;
}

} // namespace simtest
