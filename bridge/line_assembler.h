// Cuts the monitor's output into lines. Pure: bytes in, lines out. A line
// longer than the cap is passed on in pieces of the cap, so that a monitor
// that never prints a newline cannot make the bridge grow without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::size_t MAX_LINE = 65536;

class LineAssembler {
  public:
    using Sink = std::function<void(std::string_view)>;
    explicit LineAssembler(std::size_t max_line = MAX_LINE) : max_line_(max_line) {}

    // Every complete line in data (without its newline) goes to sink, in
    // order; the rest waits for the next call.
    void feed(std::string_view data, const Sink &sink);
    // End of input: what is left, if anything, is the last line.
    void finish(const Sink &sink);

  private:
    std::size_t max_line_;
    std::string partial_;
};

} // namespace bridge
