// What the bridge's pure core costs per sighting as the number of tags
// present grows (BENCHMARKS.md, "The bridge's core at any number of tags"):
// the presence alone, the sighting's JSON alone, and the core's whole share
// of one sighting as the bridge's poll loop does it (parse the line, build
// the sighting's JSON, record the sighting, expire, and ask twice when the
// next tag departs). The reports go round the tags in turn, as reader-sim
// sends them, and no tag departs meanwhile.
#include "line.h"
#include "messages.h"
#include "presence.h"
#include "reader_status.h"
#include "stamps.h"
#include "frame.h"
#include "lines.h"
#include "tags.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t NEVER_LEAVE_MS = std::int64_t{1} << 50;
constexpr std::int64_t WALL_START_MS = 1'797'407'175'123;

constexpr std::uint64_t SEED = 1; // reader-sim's default

std::string hex_id(const sim::TagId &id) {
    char text[2 * sim::TAG_ID_BYTES + 1] = {};
    b2h(id.data(), static_cast<int>(id.size()), text, sizeof text);
    return text;
}

struct Population {
    std::vector<bridge::Sighting> sightings;
    std::vector<std::string> lines;

    explicit Population(std::size_t count) {
        int rssi = -50;
        for (const sim::Tag &tag : sim::make_population(static_cast<int>(count), SEED)) {
            rssi = rssi == 277 ? -50 : rssi + 1;
            bridge::Sighting s{hex_id(tag.tid), hex_id(tag.epc), rssi};
            lines.push_back(QUORVIN_LINE_PRESENT_TID + s.tid + QUORVIN_LINE_EPC + s.epc +
                            QUORVIN_LINE_RSSI + std::to_string(s.rssi));
            sightings.push_back(std::move(s));
        }
    }
};

// Every tag present once, the clock at 1 ms per sighting.
struct Site {
    Population population;
    bridge::Presence presence{NEVER_LEAVE_MS};
    std::uint64_t seq = 0;

    explicit Site(std::size_t count) : population(count) {
        for (const bridge::Sighting &s : population.sightings) {
            presence.sighted(now(), ++seq, s);
        }
    }
    common::Instant now() const {
        const auto ms = static_cast<std::int64_t>(seq);
        return {WALL_START_MS + ms, ms};
    }
};

void presence_per_sighting(benchmark::State &state) {
    Site site(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        ++site.seq;
        const common::Instant t = site.now();
        benchmark::DoNotOptimize(site.presence.sighted(t, site.seq, site.population.sightings[next]));
        benchmark::DoNotOptimize(site.presence.expire(t));
        benchmark::DoNotOptimize(site.presence.next_departure());
        benchmark::DoNotOptimize(site.presence.next_departure());
        next = next + 1 == site.population.sightings.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void core_per_sighting(benchmark::State &state) {
    Site site(static_cast<std::size_t>(state.range(0)));
    const bridge::RunInfo run{"0123456789abcdef", "dock-3"};
    std::size_t next = 0;
    for (auto _ : state) {
        ++site.seq;
        const common::Instant t = site.now();
        const bridge::Line line = bridge::parse_line(site.population.lines[next]);
        benchmark::DoNotOptimize(bridge::sighting_json(run, site.seq, t.wall_ms, line.sighting));
        benchmark::DoNotOptimize(site.presence.sighted(t, site.seq, line.sighting));
        benchmark::DoNotOptimize(site.presence.expire(t));
        benchmark::DoNotOptimize(site.presence.next_departure());
        benchmark::DoNotOptimize(site.presence.next_departure());
        next = next + 1 == site.population.lines.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void sighting_json(benchmark::State &state) {
    const bridge::RunInfo run{"0123456789abcdef", "dock-3"};
    const Population population(1);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        benchmark::DoNotOptimize(bridge::sighting_json(
            run, seq, WALL_START_MS + static_cast<std::int64_t>(seq), population.sightings[0]));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(presence_per_sighting)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(core_per_sighting)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(sighting_json);
