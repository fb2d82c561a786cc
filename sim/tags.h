// The simulated tags: a population fixed by the seed, and the signal value of
// each report drawn around the tag's own level.
#pragma once

#include "prng.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

inline constexpr int TAG_ID_BYTES = 12;
using TagId = std::array<std::uint8_t, TAG_ID_BYTES>;

// Raw signal values stay in this range: about RSSI -40 to +10 on the
// monitor's scale.
inline constexpr unsigned SIGNAL_MIN = 2000;
inline constexpr unsigned SIGNAL_MAX = 12000;
// How far one report's value may stray from its tag's level.
inline constexpr unsigned SIGNAL_SPREAD = 1000;

struct Tag {
    TagId epc{};
    TagId tid{};
    unsigned level = 0; // from SIGNAL_MIN + SIGNAL_SPREAD to SIGNAL_MAX - SIGNAL_SPREAD
};

// Draws count tags from a generator seeded with seed ^ POPULATION_STREAM: per
// tag in order, the EPC, the TID, then the level.
std::vector<Tag> make_population(int count, std::uint64_t seed);

// One report's raw signal value: level - SIGNAL_SPREAD + a draw below
// 2 * SIGNAL_SPREAD + 1.
unsigned draw_signal(const Tag &tag, SplitMix64 &signal);

} // namespace sim
