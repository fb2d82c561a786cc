/*
 * Walks a program's arguments over its table of rows and supplies the setters those rows are built
 * from. parse_options finds the row by name, settles where its value comes from and calls its set,
 * which stores the value or returns the error that ends the walk. Values set before an error stay
 * set.
 */
#include "option_grammar.h"

#include <algorithm>

namespace common {

namespace {

// The largest 64-bit value, 18446744073709551615, has 20 digits; leading zeros count towards the
// limit too.
constexpr std::size_t MAX_DECIMAL_DIGITS = 20;

const OptionRow *find_row(const std::vector<OptionRow> &rows, const std::string &name) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const OptionRow &row) { return row.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

} // namespace

Outcome parse_options(const std::vector<OptionRow> &rows, const std::vector<std::string> &args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size()) {
                return Error{"unexpected argument '" + args[i + 1] + "'"};
            }
            return Ok{};
        }
        const auto equals = arg.find('=');
        // Without '=', equals is npos and the name is the whole argument. The split is at the
        // first '=', so "--client-id=a=b" has the value "a=b".
        const std::string name = arg.substr(0, equals);
        const OptionRow *row = find_row(rows, name);
        if (row == nullptr) {
            return Error{arg.starts_with("-") ? "unknown option '" + name + "'" : "unexpected argument '" + arg + "'"};
        }
        Outcome set = Ok{};
        if (row->value_name.empty()) {
            if (equals != std::string::npos) {
                return Error{"option '" + name + "' takes no value"};
            }
            set = row->set({});
        } else if (equals != std::string::npos) {
            set = row->set(arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: "--username --key" sets the user
            // name to "--key". The increment keeps the loop from reading it again as an option.
            set = row->set(args[++i]);
        } else {
            return Error{"option '" + name + "' needs a value"};
        }
        if (!set) {
            return set;
        }
    }
    return Ok{};
}

std::string bad_value(const std::string &what, const std::string &value, const std::string &expected) {
    return "bad value '" + value + "' for " + what + ": expected " + expected;
}

std::optional<std::uint64_t> parse_number(const std::string &text, std::uint64_t min, std::uint64_t max) {
    if (text.empty() || text.size() > MAX_DECIMAL_DIGITS) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap unnoticed. With value
        // 1844674407370955161, digit 5 just fits; digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (NO_MAXIMUM - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string number_range(std::uint64_t min, std::uint64_t max) {
    if (max == NO_MAXIMUM) {
        return "a whole number, " + std::to_string(min) + " or more";
    }
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

Outcome set_text(const std::string &what, std::string *out, const std::string &value, std::size_t max) {
    if (value.empty() || value.size() > max ||
        std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return Error{bad_value(what, value, "a non-empty text without control characters")};
    }
    *out = value;
    return Ok{};
}

OptionRow text_row(const std::string &name, const std::string &value_name, std::string *out, std::size_t max) {
    // The row copies name but keeps the pointer, so *out must outlive it.
    return {name, value_name, [name, out, max](const std::string &v) { return set_text(name, out, v, max); }};
}

OptionRow switch_row(const std::string &name, bool *out) {
    // The empty value name is what makes parse_options treat the row as a switch.
    return {name, {}, [out](const std::string &) -> Outcome {
                *out = true;
                return Ok{};
            }};
}

} // namespace common
