// The simulator's only source of "randomness": splitmix64, so that a seed
// gives the same tags, signal values and garbage on every machine and run.
#pragma once

#include <cstdint>

namespace sim {

class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    // A value from 0 to bound - 1; the slight bias of the modulo does not
    // matter for test data.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  private:
    std::uint64_t state_;
};

// Each use of the seed gets its own stream, so that turning on one fault
// (garbage, say) does not change the tags or signal values of a transcript.
inline constexpr std::uint64_t POPULATION_STREAM = 0;
inline constexpr std::uint64_t SIGNAL_STREAM = 0xA5A5A5A5A5A5A5A5u;
inline constexpr std::uint64_t GARBAGE_STREAM = 0x5A5A5A5A5A5A5A5Au;
inline constexpr std::uint64_t NOISE_STREAM = 0x3C3C3C3C3C3C3C3Cu;
inline constexpr std::uint64_t LONG_FRAME_STREAM = 0xC3C3C3C3C3C3C3C3u;
inline constexpr std::uint64_t CUT_STREAM = 0x6969696969696969u;

} // namespace sim
