// A small site's stays, written by hand, whose answers the inventory's
// tests know by hand too. Times are minutes after 2026-12-18T00:00:00Z.
//
//   tag  stay  zone       reader   arrived  left  end
//   A    A1    receiving  dock-1   0        10    moved
//   A    A2    staging    stage-1  10       30    departed
//   A    A3    receiving  dock-2   40       open
//   B    B1    receiving  dock-1   5        20    departed
//   B    B2    staging    stage-1  25       open
//   C    C1    dock-3     dock-3   0        50    departed   (a reader in no zone)
//   D    D1    staging    stage-1  50       60    reader_lost
//   E    E1    staging    stage-2  100      110   departed   (EPC: A's, longer)
#pragma once

#include "stay.h"
#include "store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

// 2026-12-18T00:00:00Z (date -u -d 2026-12-18 +%s).
constexpr std::int64_t T0_MS = 1'797'552'000'000;
constexpr std::int64_t MINUTE_MS = 60'000;

constexpr std::int64_t at_minute(std::int64_t minute) { return T0_MS + minute * MINUTE_MS; }

inline const std::string TID_A = "E2801170000002AAAA000001";
inline const std::string TID_B = "E2801170000002AAAA000002";
inline const std::string TID_C = "E2801170000002CCCC000003";
inline const std::string TID_D = "E2801170000002DDDD000004";
inline const std::string TID_E = "E2801170000002EEEE000005";
// C's EPC holds a '%' and a quote, D's would match "31_" as a pattern.
inline const std::string EPC_A = "3000AAAA0001";
inline const std::string EPC_B = "3000BBBB0002";
inline const std::string EPC_C = "31%'5F";
inline const std::string EPC_D = "31A5000000000004";
inline const std::string EPC_E = "3000AAAA0001FF";

inline inventory::Stay stay(const std::string &tid, const std::string &epc, const std::string &zone,
                            const std::string &reader, std::int64_t arrived_minute,
                            std::optional<std::int64_t> left_minute, inventory::StayEnd end) {
    inventory::Stay s;
    s.tid = tid;
    s.epc = epc;
    s.zone = zone;
    s.reader = reader;
    s.arrived_ms = at_minute(arrived_minute);
    if (left_minute) {
        s.left_ms = at_minute(*left_minute);
    }
    s.count = static_cast<std::uint64_t>(arrived_minute + 3);
    s.rssi_max = -40 - static_cast<int>(arrived_minute % 7);
    s.end = end;
    return s;
}

using inventory::StayEnd;
inline const inventory::Stay A1 = stay(TID_A, EPC_A, "receiving", "dock-1", 0, 10, StayEnd::moved);
inline const inventory::Stay A2 = stay(TID_A, EPC_A, "staging", "stage-1", 10, 30, StayEnd::departed);
inline const inventory::Stay A3 = stay(TID_A, EPC_A, "receiving", "dock-2", 40, std::nullopt, StayEnd::open);
inline const inventory::Stay B1 = stay(TID_B, EPC_B, "receiving", "dock-1", 5, 20, StayEnd::departed);
inline const inventory::Stay B2 = stay(TID_B, EPC_B, "staging", "stage-1", 25, std::nullopt, StayEnd::open);
inline const inventory::Stay C1 = stay(TID_C, EPC_C, "dock-3", "dock-3", 0, 50, StayEnd::departed);
inline const inventory::Stay D1 = stay(TID_D, EPC_D, "staging", "stage-1", 50, 60, StayEnd::reader_lost);
inline const inventory::Stay E1 = stay(TID_E, EPC_E, "staging", "stage-2", 100, 110, StayEnd::departed);

inline inventory::Batch batch() {
    inventory::Batch b;
    b.stays = {A1, A2, A3, B1, B2, C1, D1, E1};
    b.cursors = {{"dock-1", "run-1", 17, 0}, {"stage-1", "run-7", 4, 2}};
    return b;
}

} // namespace fixture
