#pragma once
// The operation phase of a run, shared by both engines: what a code upgrade,
// a read-back or an erase does once the chip, the IBT and the manager block
// are known; and the arithmetic of the erase ranges.

#include <cstdint>
#include <optional>

#include "core/work_mode.h"
#include "flash/flash_context.h"

namespace tarnoset {

// Blocks start up to, not including, end.
struct BlockSpan {
  int32_t start = 0;
  int32_t end = 0;
  friend bool operator==(const BlockSpan&, const BlockSpan&) = default;
};

// Ranges 0 (file system) and 2 (code area) end or begin at the end of the
// code, which is read back from block 0 first.
bool EraseRangeNeedsCodeEnd(int32_t range);

// The blocks of erase range `range` on `chip`; nullopt for a range the list
// does not have. `codeEnd` is used only by the ranges that need it.
std::optional<BlockSpan> EraseRangeBlocks(int32_t range, const FlashChipInfo& chip, uint32_t rangeStart,
                                          uint32_t rangeEnd, int32_t codeEnd);

// The operation of `mode` on the engine's link. Returns the run's new result;
// a mode outside the list does nothing and succeeds.
int32_t RunOperationPhase(FlashContext& context, WorkMode mode);

}  // namespace tarnoset
