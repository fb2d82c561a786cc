// What reader-sim --stamp puts in a report's EPC: the send time
// (CLOCK_MONOTONIC, ns) in 16 upper-case hex digits, then the report's number
// in 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stamp {

constexpr std::size_t TIME_DIGITS = 16;
constexpr std::size_t NUMBER_DIGITS = 8;

// Upper-case hex digits as a number; nullopt on any other character.
std::optional<std::uint64_t> hex_value(std::string_view digits);

// The send time stamped in the EPC that follows marker in text.
std::optional<long long> sent_ns_after(std::string_view text, std::string_view marker);

} // namespace stamp
