// How long the monitor's two timed waits last in the program being linked.
// The reader and the monitor are compiled once and read these when they wait:
// every program links waits.cpp (QUORVIN_BYTE_WAIT_MS and a second of
// 1000 ms); the tests that play many byte waits or reach the reconnect pause's
// cap link a definition of their own with short waits instead.
#pragma once

// The wait for each byte of a frame, in ms.
extern const int quorvin_byte_wait_ms;
// How long one second of the reconnect pause lasts, in ms.
extern const int monitor_second_ms;
