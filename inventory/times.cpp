/*
 * Both directions hand over to the shared ISO time code, adding no rule here.
 */
#include "times.h"

#include "iso_time.h"

namespace inventory {

std::optional<std::int64_t> parse_stamp(std::string_view text) {
    return common::parse_iso_time(text);
}

std::string format_stamp(std::int64_t ms) {
    return common::iso_time(ms);
}

} // namespace inventory
