// The inventory's command line, parsed without I/O: the service's options,
// or one of the four questions and its operand.
#pragma once

#include "broker_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inventory {

inline constexpr const char *PROGRAM = "tag-monitor-inventory";
extern const char *const VERSION;
inline constexpr const char *DEFAULT_CLIENT_ID = "tag-monitor-inventory";
inline constexpr std::uint64_t DEFAULT_KEEP_DAYS = 90;
inline constexpr std::uint64_t MAX_KEEP_DAYS = 36500;

enum class Command { serve, where, history, at, zones, copy };

struct Options {
    Command command = Command::serve;
    std::string operand; // the tag of where and history, the place of at, the store copy reads
    common::BrokerOptions broker; // its client id empty: DEFAULT_CLIENT_ID
    std::string topic_prefix = "tag-monitor";
    std::string zones; // the zone map's file; empty: each reader a zone
    std::string db;    // empty: default_db()
    std::uint64_t keep_days = DEFAULT_KEEP_DAYS;
    bool json = false;
    std::optional<std::string> since, until, time; // as written: parsed against now by main
    bool help = false;
    bool version = false;

    common::BrokerOptions link_options() const {
        common::BrokerOptions link = broker;
        if (link.client_id.empty()) {
            link.client_id = DEFAULT_CLIENT_ID;
        }
        return link;
    }
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line was good
};

// A command, if any, comes first, then its operand; the options follow in
// any order.
ParseResult parse_options(const std::vector<std::string> &args);

// $STATE_DIRECTORY/inventory.db, else the package's state folder's.
std::string default_db(const char *state_directory);

std::string usage();

} // namespace inventory
