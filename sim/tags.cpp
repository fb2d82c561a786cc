/*
 * Draws the tags and their signal values from seeded generators, tag after tag, so a larger count
 * with the same seed only adds tags at the end.
 */
#include "tags.h"

namespace sim {

namespace {

constexpr int BITS_PER_BYTE = 8;
constexpr int BYTES_PER_DRAW = 8;

// Twelve bytes from two draws: all eight bytes of the first, big-endian, then
// the four high bytes of the second.
TagId draw_id(SplitMix64 &generator) {
    TagId id{};
    std::uint64_t draw = 0;
    for (int i = 0; i < TAG_ID_BYTES; ++i) {
        const int position = i % BYTES_PER_DRAW;
        if (position == 0) {
            draw = generator.next();
        }
        // The shift falls from 56 at position 0 to 0 at position 7; byte 8 starts the second draw
        // at 56 and byte 11 ends at 32.
        const int shift = (BYTES_PER_DRAW - 1 - position) * BITS_PER_BYTE;
        id[i] = static_cast<std::uint8_t>(draw >> shift);
    }
    return id;
}

} // namespace

std::vector<Tag> make_population(int count, std::uint64_t seed) {
    constexpr unsigned lowest = SIGNAL_MIN + SIGNAL_SPREAD;
    // Both ends count: 12000 - 1000 - 3000 + 1 = 8001 levels, 3000 to 11000.
    constexpr unsigned levels = SIGNAL_MAX - SIGNAL_SPREAD - lowest + 1;
    SplitMix64 generator(seed ^ POPULATION_STREAM);
    // Tested before the cast, which would turn a negative count into a huge size.
    std::vector<Tag> tags(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (Tag &tag : tags) {
        tag.epc = draw_id(generator);
        tag.tid = draw_id(generator);
        tag.level = lowest + static_cast<unsigned>(generator.below(levels));
    }
    return tags;
}

unsigned draw_signal(const Tag &tag, SplitMix64 &signal) {
    // Level 3000 gives 2000 to 4000. The arithmetic is unsigned, so a level below SIGNAL_SPREAD
    // would wrap.
    return tag.level - SIGNAL_SPREAD + static_cast<unsigned>(signal.below(2 * SIGNAL_SPREAD + 1));
}

} // namespace sim
