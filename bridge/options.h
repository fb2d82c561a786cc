// The bridge's command line, parsed without I/O.
#pragma once

#include "broker_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

inline constexpr const char *PROGRAM = "tag-monitor-mqtt";
extern const char *const VERSION;
extern const char *const DEFAULT_READER_NAME; // this build's reader address

inline constexpr int DEFAULT_LEAVE_AFTER_S = 10;
inline constexpr int MAX_LEAVE_AFTER_S = 86400;
inline constexpr std::uint64_t DEFAULT_QUEUE = 100000;
inline constexpr std::uint64_t MAX_QUEUE = 10000000;
inline constexpr std::uint64_t DEFAULT_SPOOL_MAX_MB = 100;
inline constexpr std::uint64_t MAX_SPOOL_MAX_MB = 1000000;
inline constexpr std::uint64_t SPOOL_MB = 1000000;
// The latest status, in the spool's folder.
inline constexpr const char *STATUS_FILE = "status.json";

struct Options {
    std::string monitor; // empty: the tag-monitor beside this program
    common::BrokerOptions broker; // its client id empty: PREFIX/NAME
    std::string topic_prefix = "tag-monitor";
    std::string reader_name = DEFAULT_READER_NAME;
    int leave_after_s = DEFAULT_LEAVE_AFTER_S;
    int qos = 1;
    std::uint64_t queue = DEFAULT_QUEUE;
    std::string spool_dir; // empty: the state directory (see default_spool_dir)
    std::uint64_t spool_max_mb = DEFAULT_SPOOL_MAX_MB; // 0: no spool, memory only
    bool help = false;
    bool version = false;

    std::string effective_client_id() const {
        return broker.client_id.empty() ? topic_prefix + "/" + reader_name : broker.client_id;
    }
    // What the broker link is opened with: the client id filled in.
    common::BrokerOptions link_options() const {
        common::BrokerOptions link = broker;
        link.client_id = effective_client_id();
        return link;
    }
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line was good
};

// Options take their value as the next argument or after '='; "--" ends
// them. The bridge takes no operands.
ParseResult parse_options(const std::vector<std::string> &args);

std::string usage();

} // namespace bridge
