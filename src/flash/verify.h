#pragma once
// The check after a code upgrade: the boot image and every partition read
// back from the handset and compared with what was written, so that a block
// the flash took wrongly without saying so does not go unnoticed.

#include <cstdint>
#include <string>
#include <vector>

#include "flash/flash_context.h"

namespace tarnoset {

// Result of a partition (i from 0) whose read-back differs; the boot image
// has kVerifyBootImageDiffers.
inline constexpr int32_t kVerifyBootImageDiffers = 40000;
inline constexpr int32_t kVerifyPartitionDiffers = 40001;
// The read-back of the check failed: this + ReadByPartitionTable's result.
inline constexpr int32_t kVerifyReadFailed = 45000;

// Compares what was written with the first bytes read back into `check`
// (bytes, equal, and the first difference: its offset, its block of
// `blockSize` bytes and that block's place from `firstFlashBlock`). A
// read-back that ends before the written bytes differs where it ends.
void CompareImage(const std::vector<uint8_t>& written, const std::vector<uint8_t>& read, int32_t blockSize,
                  int32_t firstFlashBlock, ImageCheck& check);

// Reads everything back by the table now in block 0 into `folder` (ending
// in '/'; the run's data folder and output path point there meanwhile) and
// fills context.imageChecks. 0 when everything matches; kVerifyReadFailed +
// the read-back's code when it failed; kVerifyBootImageDiffers or kVerifyPartitionDiffers + i for
// the first image that differs (every image is still compared).
int32_t VerifyUpgrade(FlashContext& context, const std::string& folder);

}  // namespace tarnoset
