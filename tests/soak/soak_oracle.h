// The soak's oracle: the verdict on what the monitor printed in one phase,
// given the simulator's --log-reports record of what it sent. Pure: no
// process, no clock, so that it can be tested on a table of small cases.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// The start-up commands the monitor sends, and echoes, on every connect.
inline constexpr int STARTUP_COMMANDS = 8;

// Figures for the soak's report; check_phase adds what it saw.
struct Counts {
    std::uint64_t frames = 0, reports_whole = 0, lines = 0, phases = 0;
    std::map<std::string, std::uint64_t> faults;      // events
    std::map<std::string, std::uint64_t> phases_with; // phases that played a fault
};

// Every line well-formed; the start-up sequence's SEND lines after every
// connect (sends_due of them are still to come, carried from phase to
// phase); and the frames' lines as the simulator's record sim_log says: every
// frame sent whole with a right CRC printed exactly once and in order,
// nothing printed that was not sent as a frame. A frame cut by a pause over
// the byte wait may be printed or not, and so may a run of the bytes that
// happens to pass the CRC, which may then swallow the real frames it
// overlaps. Returns the first violation, or nullopt.
std::optional<std::string> check_phase(const std::vector<std::string> &sim_log,
                                       const std::vector<std::string> &lines, int &sends_due,
                                       Counts &counts);

} // namespace soak
