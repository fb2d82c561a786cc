#include "monitor.h"

#include <cstdio>

namespace {

constexpr int ID_TEXT_SIZE = 2 * QUORVIN_REPORT_ID_BYTES + 1;

} // namespace

// The three steps stay in this order and in double precision: values such as
// raw 9800 land just short of a whole number and truncate toward zero.
int tag_report_rssi(unsigned raw) {
    double value = static_cast<double>(raw);
    value /= 1000.0;
    value -= 10.0;
    value *= 5.0;
    return static_cast<int>(value);
}

void tag_report_print(frame_buffer frame) {
    char epc[ID_TEXT_SIZE] = {};
    char tid[ID_TEXT_SIZE] = {};
    b2h(&frame[QUORVIN_REPORT_EPC_INDEX], QUORVIN_REPORT_ID_BYTES, epc, sizeof epc);
    b2h(&frame[QUORVIN_REPORT_TID_INDEX], QUORVIN_REPORT_ID_BYTES, tid, sizeof tid);
    const unsigned raw =
        frame[QUORVIN_REPORT_SIGNAL_INDEX] * 256u + frame[QUORVIN_REPORT_SIGNAL_INDEX + 1];
    std::printf("PRESENT => TID:%s EPC:%s RSSI:%i\n", tid, epc, tag_report_rssi(raw));
}
