// The monitor's output lines, an interface other programs read (README, "The
// output as an interface"): the texts of every kind of line, for the code that
// prints them and the code that reads them back. Five kinds, told apart by
// how they start:
//   SEND [n] => bytes      n: the write's result
//   RECV [n] => bytes      n: the frame's length
//   PRESENT => TID:<hex> EPC:<hex> RSSI:<decimal>
//   CONNECT FAILED
//   CONNECTION LOST
#pragma once

#include "frame.h"

inline constexpr char QUORVIN_LINE_SEND[] = "SEND [";
inline constexpr char QUORVIN_LINE_RECV[] = "RECV [";
// Between the count and the bytes of a SEND or RECV line.
inline constexpr char QUORVIN_LINE_BYTES[] = "] => ";
// Every byte of a hex line is two upper-case digits and this blank, so the
// line ends with a blank before its newline.
inline constexpr char QUORVIN_LINE_HEX_DIGITS[] = "0123456789ABCDEF";
inline constexpr char QUORVIN_LINE_BYTE_END = ' ';

inline constexpr char QUORVIN_LINE_PRESENT_TID[] = "PRESENT => TID:";
inline constexpr char QUORVIN_LINE_EPC[] = " EPC:";
inline constexpr char QUORVIN_LINE_RSSI[] = " RSSI:";
// TID and EPC as upper-case digit pairs, first byte first; RSSI in decimal,
// with '-' only when negative.
inline constexpr int QUORVIN_LINE_ID_DIGITS = 2 * QUORVIN_REPORT_ID_BYTES;
inline constexpr char QUORVIN_LINE_MINUS = '-';

inline constexpr char QUORVIN_LINE_CONNECT_FAILED[] = "CONNECT FAILED";
inline constexpr char QUORVIN_LINE_CONNECTION_LOST[] = "CONNECTION LOST";
