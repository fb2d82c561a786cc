// The command-line grammar the programs share: a table of rows per program
// and one parse loop. An option takes its value as the next argument or after
// '='; a switch takes none; "--" ends the options, and the programs take no
// operands. Parsing does no I/O: "Try 'PROG --help'." is the program's own.
#pragma once

#include "result.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace common {

struct OptionRow {
    std::string name;       // "--port", "-h"
    std::string value_name; // "N" in the usage; empty: a switch, which takes no value
    // Takes the value (empty for a switch) or says what is wrong with it.
    std::function<Outcome(const std::string &value)> set;
};

// Walks args over rows until the first error, whose text is the line to say.
Outcome parse_options(const std::vector<OptionRow> &rows, const std::vector<std::string> &args);

// The texts every program's rows say their errors with.
std::string bad_value(const std::string &what, const std::string &value, const std::string &expected);

inline constexpr std::uint64_t NO_MAXIMUM = std::numeric_limits<std::uint64_t>::max();

// Whole decimal numbers only: no sign, no blanks, no hexadecimal.
std::optional<std::uint64_t> parse_number(const std::string &text, std::uint64_t min, std::uint64_t max);
// "a whole number from MIN to MAX", or "..., MIN or more" without a maximum.
std::string number_range(std::uint64_t min, std::uint64_t max);

template <typename T>
Outcome set_number(const std::string &what, const std::string &value, std::uint64_t min, std::uint64_t max,
                   T *out) {
    const auto number = parse_number(value, min, max);
    if (!number) {
        return Error{bad_value(what, value, number_range(min, max))};
    }
    *out = static_cast<T>(*number);
    return Ok{};
}

// What MQTT can carry in a string.
inline constexpr std::size_t MAX_TEXT = 65535;

// A non-empty text of at most max bytes without control characters.
Outcome set_text(const std::string &what, std::string *out, const std::string &value, std::size_t max = MAX_TEXT);

// A row whose value is a text as set_text takes it.
OptionRow text_row(const std::string &name, const std::string &value_name, std::string *out,
                   std::size_t max = MAX_TEXT);

// A row of a switch that sets *out.
OptionRow switch_row(const std::string &name, bool *out);

} // namespace common
