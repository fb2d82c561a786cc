/*
 * Builds the whole message list in memory in two passes. The first lays out bare planned entries:
 * statuses, arrivals and sightings on an even time grid, then any probes at times of their own
 * between them. A stable sort by due time merges the two, and the second pass renders topics and
 * JSON while counting per reader. Sequence numbers are therefore given only after sorting. Tag
 * ids, run ids and reader names are computed from indexes, so nothing has to be looked up.
 */
#include "inventory_replay.h"

#include "times.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace replay {

namespace {

constexpr std::int64_t NS_PER_MS = 1'000'000;
// Both levels lie outside the -70 to -40 drawn for ordinary reads.
constexpr int STRONG_DBM = -35;
constexpr int WEAK_DBM = -75;
constexpr int PROBE_READS = 5;           // each side, enough for the rule's 3 in a row
constexpr std::int64_t PROBE_READ_MS = 2; // between a probe's reads
constexpr int PROBE_FROM = 0;             // reader-0, zone-0
constexpr int PROBE_TO = READERS_PER_ZONE; // reader-5, zone-1

// Fixed width, zero padded, filled from the right; high digits that don't fit in `digits` are
// dropped silently.
std::string hex(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4) {
        text[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 0xf];
    }
    return text;
}

std::string run_of(int reader) { return "5eed" + hex(static_cast<std::uint64_t>(reader), 12); }
// Unique only while tag stays below TAGS_PER_READER: reader 2, tag 5 gives 205, so the id ends in
// CD.
std::string tid_of(int reader, int tag) {
    return "E2801170" + hex(static_cast<std::uint64_t>(reader) * TAGS_PER_READER + static_cast<std::uint64_t>(tag), 16);
}
std::string epc_of(const std::string &tid) { return "3000" + tid.substr(8); }

enum class Kind { status, arrived, sighting };

// What is due when; rendered once in order, so that each reader's numbers
// (seq, event_seq) rise in the order of publication.
struct Planned {
    std::int64_t due_ns = 0;
    Kind kind = Kind::sighting;
    int reader = 0;
    std::string tid;
    int rssi = 0;
    int probe = -1;
};

struct ReaderCount {
    std::uint64_t seq = 0;
    std::uint64_t event_seq = 0;
};

// Neither helper escapes anything, so text must hold no quotes, backslashes or control characters.
std::string field(const char *name, const std::string &text) { return std::string("\"") + name + "\":\"" + text + "\""; }
std::string number(const char *name, std::int64_t value) {
    return std::string("\"") + name + "\":" + std::to_string(value);
}

} // namespace

std::string reader_name(int reader) { return "reader-" + std::to_string(reader); }
// Same 24-digit length as tid_of, but the 0BE0 after the shared prefix keeps probes apart from
// ordinary tags, whose number (at most 9999) leaves those digits zero.
std::string probe_tid(int probe) { return "E28011700BE0" + hex(static_cast<std::uint64_t>(probe), 12); }

// READERS must divide evenly by READERS_PER_ZONE, or the last readers get no zone. The counts in
// the heading are plain text and don't follow the constants.
std::string zone_map() {
    std::string text = "# the inventory benchmark's site: 20 zones of 5 readers\n";
    for (int zone = 0; zone < READERS / READERS_PER_ZONE; ++zone) {
        text += "zone zone-" + std::to_string(zone);
        for (int r = 0; r < READERS_PER_ZONE; ++r) {
            text += " " + reader_name(zone * READERS_PER_ZONE + r);
        }
        text += "\n";
    }
    return text;
}

std::vector<Message> make(const Plan &plan) {
    std::vector<Planned> planned;
    // The rate is a divisor and must be positive. At 20,000 a step is 50,000 ns, so the 10,100
    // statuses and arrivals take 505 ms before the first sighting.
    const std::int64_t step_ns = 1'000'000'000 / plan.rate;
    const auto sightings = static_cast<std::int64_t>(plan.seconds * plan.rate);
    planned.reserve(static_cast<std::size_t>(READERS + READERS * TAGS_PER_READER + sightings));
    std::int64_t slot = 0;
    for (int r = 0; r < READERS; ++r) {
        planned.push_back({slot++ * step_ns, Kind::status, r, "", 0, -1});
    }
    // Probes draw nothing from this generator, so turning them on leaves the ordinary tags'
    // readings unchanged.
    std::mt19937 random(11); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same replay on every run
    std::uniform_int_distribution<int> rssi(-70, -40);
    for (int t = 0; t < TAGS_PER_READER; ++t) {
        for (int r = 0; r < READERS; ++r) {
            planned.push_back({slot++ * step_ns, Kind::arrived, r, tid_of(r, t), rssi(random), -1});
        }
    }
    const std::int64_t sightings_from = slot * step_ns;
    for (std::int64_t i = 0; i < sightings; ++i) {
        // The reader changes fastest: i = 250 is reader 50, tag 2, and after 10,000 sightings the
        // round starts again.
        const int r = static_cast<int>(i % READERS);
        const int t = static_cast<int>((i / READERS) % TAGS_PER_READER);
        planned.push_back({slot++ * step_ns, Kind::sighting, r, tid_of(r, t), rssi(random), -1});
    }
    if (plan.probe_period_ms > 0) {
        const std::int64_t end = slot * step_ns;
        int probe = 0;
        // A probe starts only if its full period ends before the last slot does. Probes take no
        // slots, so their 17 messages each come on top of the rate.
        for (std::int64_t at = sightings_from; at + plan.probe_period_ms * NS_PER_MS < end;
             at += plan.probe_period_ms * NS_PER_MS, ++probe) {
            const std::string tid = probe_tid(probe);
            planned.push_back({at, Kind::arrived, PROBE_FROM, tid, STRONG_DBM, -1});
            const std::int64_t over = at + plan.probe_period_ms * NS_PER_MS / 2;
            planned.push_back({over, Kind::arrived, PROBE_TO, tid, STRONG_DBM, probe});
            // With 2 ms between reads, the first reader sees the tag at 2, 4 to 10 ms. After the
            // handover the second reads it at 1, 3 to 9 ms and the first, weakly, at 2, 4 to 10
            // ms, so the two alternate. The period must exceed 20 ms, or the early strong reads
            // run into the handover.
            for (int k = 0; k < PROBE_READS; ++k) {
                const std::int64_t before = at + (k + 1) * PROBE_READ_MS * NS_PER_MS;
                planned.push_back({before, Kind::sighting, PROBE_FROM, tid, STRONG_DBM, -1});
                const std::int64_t after = over + (2 * k + 1) * PROBE_READ_MS * NS_PER_MS / 2;
                planned.push_back({after, Kind::sighting, PROBE_TO, tid, STRONG_DBM, -1});
                planned.push_back({after + PROBE_READ_MS * NS_PER_MS / 2, Kind::sighting, PROBE_FROM, tid, WEAK_DBM, -1});
            }
        }
    }
    // Stability keeps entries due at the same instant in the order they were planned, such as the
    // first sighting and the first probe's arrival.
    std::stable_sort(planned.begin(), planned.end(),
                     [](const Planned &a, const Planned &b) { return a.due_ns < b.due_ns; });

    std::vector<ReaderCount> counts(READERS);
    std::vector<Message> messages;
    messages.reserve(planned.size());
    const std::string start_stamp = inventory::format_stamp(plan.start_ms);
    for (const Planned &p : planned) {
        // Stamps are cut to whole milliseconds while due_ns stays exact; at 20,000 a second, 20
        // messages share a stamp.
        const std::string stamp = inventory::format_stamp(plan.start_ms + p.due_ns / NS_PER_MS);
        const std::string name = reader_name(p.reader);
        ReaderCount &count = counts[static_cast<std::size_t>(p.reader)];
        Message m;
        m.due_ns = p.due_ns;
        m.probe = p.probe;
        m.topic = std::string(PREFIX) + "/" + name;
        switch (p.kind) {
        case Kind::status:
            m.topic += "/status";
            m.retain = true;
            m.payload = "{" + field("state", "connected") + "," + field("time", stamp) + "," +
                        field("since", start_stamp) + "," + field("reader", name) + "," +
                        field("run", run_of(p.reader)) +
                        ",\"lines\":0,\"sightings\":0,\"reconnects\":0,\"queued\":0,\"dropped\":0}";
            break;
        case Kind::arrived:
            m.topic += "/events";
            // Arrivals raise both counters and sightings only seq, each starting at 1. After its
            // 100 arrivals a reader's first sighting has seq 101, while its event_seq stays at
            // 100.
            m.payload = "{" + field("event", "arrived") + "," + field("run", run_of(p.reader)) + "," +
                        number("seq", static_cast<std::int64_t>(++count.seq)) + "," +
                        number("event_seq", static_cast<std::int64_t>(++count.event_seq)) + "," +
                        field("time", stamp) + "," + field("tid", p.tid) + "," + field("epc", epc_of(p.tid)) + "," +
                        field("first_seen", stamp) + "," + field("last_seen", stamp) + ",\"count\":1," +
                        number("rssi", p.rssi) + "," + number("rssi_max", p.rssi) + "}";
            break;
        case Kind::sighting:
            m.topic += "/sightings";
            m.sighting = true;
            m.payload = "{" + field("run", run_of(p.reader)) + "," +
                        number("seq", static_cast<std::int64_t>(++count.seq)) + "," + field("time", stamp) + "," +
                        field("tid", p.tid) + "," + field("epc", epc_of(p.tid)) + "," + number("rssi", p.rssi) + "}";
            break;
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

} // namespace replay
