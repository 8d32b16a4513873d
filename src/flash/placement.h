#pragma once
// Where an upgrade may write and which blocks an area may name, checked
// before anything is erased, read or written. A partition of the table file
// belongs in blocks 1 .. N - 75: block 0 is the boot image's (written last,
// so that a failed upgrade keeps the old one), N - 74 .. N - 1 hold the
// EEROM area and the reservoir with the manager block; the partitions must
// not overlap and must hold whole blocks (the whole rule set is
// PlanUpgrade's, which `upgrade --dry-run` prints). An area of the range
// dialog must lie on the chip and not end below its start.

#include <cstdint>

#include "flash/flash_context.h"
#include "flash/flash_results.h"

namespace tarnoset {

// 0 when the plan of the run's table on its chip finds no problem;
// otherwise the plan's refusal code (kPartitionPlaceRefused for a partition
// outside blocks 1 .. N - 75, else kUpgradePlanRefused), with every problem
// and the partitions it concerns in the error message, the log and an
// error box.
int32_t CheckPartitionPlaces(FlashContext& context);

// 0 when blocks start up to, not including, end are an area of the chip
// (start <= end <= N, start < N); otherwise kRangeRefused with the error
// message set and logged. `what` names the operation in the message.
int32_t CheckBlockRange(FlashContext& context, int64_t start, int64_t end, const char* what);

// The whole blocks an area of byte addresses first..last (last >= first,
// both on the chip) covers, and which of the areas a person must agree to
// lose they reach: block 0, the EEROM area (N - 74 .. R - 1), the reservoir
// (R .. N - 1).
EraseArea PlanEraseArea(const FlashChipInfo& chip, uint32_t start, uint32_t end);

}  // namespace tarnoset
