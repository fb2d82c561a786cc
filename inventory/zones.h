// The zone map: which readers make one place, and how long a tag may stand
// in a zone before it is said. Parsed from the text of the map file (one
// statement a line, '#' comments); the file is read by the caller, so this
// room knows no file system, only the name to put in its errors.
//
//   zone NAME READER...   a zone of one or more readers
//   dwell ZONE DURATION   a whole number and s, m, h or d; once per stay
//
// Names are letters, digits, '-', '_' and '.'. A reader in no zone is a
// zone of its own, named as the reader. A dwell names a zone of the map
// (give a lone reader a zone of its own to set its limit).
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inventory {

class ZoneMap {
  public:
    const std::string &zone_of(const std::string &reader) const;
    std::optional<std::int64_t> dwell_limit(const std::string &zone) const;
    // The zones the map names, in their order in the file.
    const std::vector<std::string> &zones() const { return zones_; }
    // Whether the map names the reader (one it does not is a zone of its own).
    bool has_reader(const std::string &reader) const { return zone_of_reader_.contains(reader); }

  private:
    friend common::Result<ZoneMap> parse_zone_map(std::string_view text, std::string_view file);
    std::vector<std::string> zones_;
    std::map<std::string, std::string> zone_of_reader_;
    std::map<std::string, std::int64_t> dwell_ms_;
};

// Errors read "FILE:LINE: what is wrong".
common::Result<ZoneMap> parse_zone_map(std::string_view text, std::string_view file);

// Names of zones and readers: 1 to MAX_NAME of letters, digits, '-', '_', '.'.
inline constexpr std::size_t MAX_NAME = 64;
bool valid_name(std::string_view name);

} // namespace inventory
