#pragma once
// The code upgrade: erase the area the upgrade range names, program every
// partition from its image file in table order, and the boot image into
// block 0 last, only once every partition succeeded.

#include <cstdint>

#include "flash/flash_context.h"

namespace tarnoset {

// Fills context.tableV2 and context.tableV3 from the partition table copy.
void BuildTargetPartitionTables(FlashContext& context);

// The CodeUpgrade operation (argument unused). 0; 11 a partition erase
// failed; 1 a block erase failed; 100 a partition or the boot image could
// not be programmed; or the run's result (stopped).
int32_t DownloadCode(FlashContext& context, int32_t unused = 0);

// Programs partition i from its image file. 0 (also when stopped); 10000
// file not opened; 11001 length differs from the content size or the content
// does not fit the partition; 12000 short read; programming code + 20000
// after four attempts.
int32_t WritePartition(FlashContext& context, int32_t partition);

// Attempts of a block transfer before it counts as failed.
inline constexpr int kBlockAttempts = 4;

}  // namespace tarnoset
