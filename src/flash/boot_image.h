#pragma once
// Block 0: the boot image, patched with the target partition table (and, in
// the older version 2 format, the run's IBT), programmed as the last step of
// a code upgrade. Block 0 is erased only once the image has been read and
// patched completely.

#include <cstdint>

#include "flash/flash_context.h"

namespace tarnoset {

// The image's version byte at 0xFE: 3 selects the version 3 layout.
inline constexpr uint8_t kBootImageV3 = 3;
// Version 3: the count of programmings of block 0. Values from this one up
// (an erased block reads 0xFFFFFFFF) mean no counter yet.
inline constexpr size_t kFirstBlockCounterOffset = 0x3FBC;
inline constexpr uint32_t kNoFirstBlockCounter = 0x0C000000;

// Programs block 0 from the boot NAND file of the partition table copy and
// reads it back; a block 0 that differs is erased and programmed again, up
// to four attempts in all. Version 2 codes: 101 / 102 / 103 file not opened
// / wrong size / short read, erase code + 100, write code + 200. Version 3:
// 1 / 2 / 3, -1 version not 3, -2 block 0 unreadable, erase code + 1000,
// write code + 2000. A write code is WriteBlock's, kBlockReadBackDiffers
// (110) when block 0 read back differs, or the ReadBlock code when it
// could not be read back.
int32_t WriteBootImage(FlashContext& context);

}  // namespace tarnoset
