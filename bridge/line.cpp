/*
 * Sorts one monitor line into a kind, trying the strict sighting form first and the fixed texts
 * after it. parse_present eats the line from the front, each take_id shortening the same view, so
 * the order of the parts is fixed. A line that breaks the form anywhere falls through to the later
 * tests and ends as other when none of them match.
 */
#include "line.h"

#include "lines.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace bridge {

namespace {

constexpr std::string_view PRESENT_PREFIX = QUORVIN_LINE_PRESENT_TID;
constexpr std::string_view EPC_PREFIX = QUORVIN_LINE_EPC;
constexpr std::string_view RSSI_PREFIX = QUORVIN_LINE_RSSI;
constexpr std::string_view HEX_DIGITS = QUORVIN_LINE_HEX_DIGITS;
constexpr std::size_t ID_DIGITS = QUORVIN_LINE_ID_DIGITS;

bool upper_hex(std::string_view text) {
    return text.find_first_not_of(HEX_DIGITS) == std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Takes prefix and 24 upper-case hex digits off the front of text.
std::optional<std::string_view> take_id(std::string_view &text, std::string_view prefix) {
    if (!starts_with(text, prefix)) {
        return std::nullopt;
    }
    const std::string_view id = text.substr(prefix.size(), ID_DIGITS);
    // substr gives less than asked when text ends early, and upper_hex is true for an empty view,
    // so the length has to be tested as well.
    if (id.size() != ID_DIGITS || !upper_hex(id)) {
        return std::nullopt;
    }
    // text moves on only after a full match; a failed take leaves the caller's view as it was.
    text.remove_prefix(prefix.size() + ID_DIGITS);
    return id;
}

std::optional<Sighting> parse_present(std::string_view text) {
    const auto tid = take_id(text, PRESENT_PREFIX);
    const auto epc = tid ? take_id(text, EPC_PREFIX) : std::nullopt;
    if (!epc || !starts_with(text, RSSI_PREFIX)) {
        return std::nullopt;
    }
    text.remove_prefix(RSSI_PREFIX.size());
    // A sign only as '-', then digits to the end: what the monitor prints.
    const std::string_view digits = text.starts_with(QUORVIN_LINE_MINUS) ? text.substr(1) : text;
    // all_of is true for an empty range, so a lone "-" needs the empty test. "-61" passes with
    // digits "61"; "--5" fails on its second sign.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int rssi = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rssi);
    // The characters are already known to be digits, so this catches numbers beyond int, such as
    // 99999999999: the line is then no sighting, rather than one with a wrong value.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return Sighting{std::string(*tid), std::string(*epc), rssi};
}

} // namespace

Line parse_line(std::string_view text) {
    if (auto sighting = parse_present(text)) {
        return {LineKind::sighting, std::move(*sighting)};
    }
    // Sent and received lines are matched by how they begin, as more text may follow; the two
    // connection texts below must be the whole line.
    if (starts_with(text, QUORVIN_LINE_SEND)) {
        return {LineKind::send, {}};
    }
    if (starts_with(text, QUORVIN_LINE_RECV)) {
        return {LineKind::recv, {}};
    }
    if (text == QUORVIN_LINE_CONNECT_FAILED) {
        return {LineKind::connect_failed, {}};
    }
    if (text == QUORVIN_LINE_CONNECTION_LOST) {
        return {LineKind::connection_lost, {}};
    }
    return {};
}

} // namespace bridge
