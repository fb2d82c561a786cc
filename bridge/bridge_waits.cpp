/*
 * Defines one wait, 60 seconds, given external linkage by the header.
 */
#include "bridge_waits.h"

namespace bridge {

const std::int64_t REFUSED_EXIT_MS = 60'000;

} // namespace bridge
