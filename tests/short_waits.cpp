#include "short_waits.h"

#include "waits.h"

// An object of the test program itself, so the linker never takes the
// programs' definitions (reader/waits.cpp) from their archive.
const int quorvin_byte_wait_ms = test::SHORT_BYTE_WAIT_MS;
const int monitor_second_ms = test::SHORT_SECOND_MS;
