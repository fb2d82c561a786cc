#include "site_event.h"

#include <openssl/evp.h>

#include <array>

namespace inventory {

std::string kind_name(SiteEventKind kind) {
    switch (kind) {
    case SiteEventKind::entered:
        return "entered";
    case SiteEventKind::moved:
        return "moved";
    case SiteEventKind::left:
        return "left";
    case SiteEventKind::dwell:
        return "dwell";
    }
    return "";
}


std::string digest_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size < 16) {
        return {}; // only without memory; an empty id is never a repeat's
    }
    constexpr std::string_view HEX = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        text += HEX[digest.at(i) >> 4U];
        text += HEX[digest.at(i) & 15U];
    }
    return text;
}

// Fields one a line, each after its name, so that no two events' texts are
// the same unless the events are.
std::string event_id(const SiteEvent &event) {
    std::string content;
    const auto add = [&](std::string_view name, std::string_view value) {
        content.append(name).append("=").append(value).append("\n");
    };
    add("event", kind_name(event.kind));
    add("tid", event.tid);
    add("zone", event.zone);
    add("reader", event.reader);
    add("from_zone", event.from_zone);
    add("from_reader", event.from_reader);
    add("time", std::to_string(event.time_ms));
    add("since", std::to_string(event.since_ms));
    add("end", end_name(event.end));
    return digest_hex(content);
}

} // namespace inventory
