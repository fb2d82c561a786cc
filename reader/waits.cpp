#include "waits.h"

#include "quorvin.h"

// The programs' waits. A test program that defines both itself never pulls
// this file from its archive.
const int quorvin_byte_wait_ms = QUORVIN_BYTE_WAIT_MS;
const int monitor_second_ms = 1000;
