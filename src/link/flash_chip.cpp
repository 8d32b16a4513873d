#include "link/flash_chip.h"

#include <cstdint>

namespace tarnoset {

bool IsUsableGeometry(const FlashChipInfo& chip) {
  if (chip.BlockSize <= 0 || chip.BlockSize % kBlockSizeGrain != 0) return false;
  if (chip.PageSize <= 0 || chip.PageSize % kSmallPageSize != 0) return false;
  if (chip.BlockSize % chip.PageSize != 0) return false;
  if (chip.SpareSize < 0) return false;
  // The reserved tail and the reservoir must lie inside the chip, and the
  // IBT has one bit for each of at most 16384 blocks.
  if (chip.BlockCount <= ReservedTailBlocks || chip.BlockCount > kIbtMaxBlocks) return false;
  // Raw units and raw blocks travel as 32-bit byte counts.
  const int64_t rawBlock =
      static_cast<int64_t>(chip.BlockSize / chip.PageSize) * (static_cast<int64_t>(chip.PageSize) + chip.SpareSize);
  return rawBlock <= INT32_MAX;
}

}  // namespace tarnoset
