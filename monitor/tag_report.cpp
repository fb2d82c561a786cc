#include "monitor.h"

#include "lines.h"

#include <cstdio>

namespace {

constexpr int ID_TEXT_SIZE = QUORVIN_LINE_ID_DIGITS + 1;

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
    std::printf("%s%s%s%s%s%i\n", QUORVIN_LINE_PRESENT_TID, tid, QUORVIN_LINE_EPC, epc,
                QUORVIN_LINE_RSSI, tag_report_rssi(raw));
}
