#pragma once
// Flash contents into files: by the partition table found in block 0 (the
// report "upload.ptt", "boot_nand.bin" and one file per partition), the
// EEROM area, or a block range. What was read stays in the files, closed,
// whatever ends the reading.

#include <cstdint>
#include <span>

#include "flash/flash_context.h"

namespace tarnoset {

inline constexpr uint32_t kReadTableWithReport = 0xFF;
inline constexpr uint32_t kReadTableOnly = 0x1F;
// ReadBootImage copies this much of block 0, whatever the block size.
inline constexpr int32_t kBootImageReadBytes = 0x10000;
// The file ReadBootImage writes in the data folder.
inline constexpr const char* kBootImageFileName = "boot_nand.bin";

// ReadBlock with up to four attempts, with the link's pause before a repeat,
// or with `plainPause` the plain 200 ms on both links. A stop ends the
// attempts at once (it may itself have ended the last one). 0, or the last
// ReadBlock code.
int32_t ReadWithRetries(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare,
                        bool plainPause);

// Reads the target partition table from block 0 into context.flashTable and
// the boot image version; mode 0xFF also writes the report at the output
// path. 0; 1 no magic; 10000 report not written; ReadBlock code + 30000.
int32_t ReadFlashPartitionTable(FlashContext& context, uint32_t mode);

// ReadCode range 0. 0; 1 table; 2 boot image; i + 3 partition i.
int32_t ReadByPartitionTable(FlashContext& context, int32_t unused = 1);

// The first 64 KB of block 0, page by page, into "boot_nand.bin" in the data
// folder. 0; 10000 file; ReadPage code + 30000.
int32_t ReadBootImage(FlashContext& context);

// Partition i of context.flashTable into its file in the data folder. 0;
// 10000 file; 11001 content past the partition's blocks; ReadBlock code +
// 20000 after four attempts.
int32_t ReadPartition(FlashContext& context, int32_t partition);

// Blocks N - 74 .. N - 1 into the file at the output path. 0; 10000;
// ReadBlock code + 20000.
int32_t ReadEerom(FlashContext& context, bool withSpare);

// Blocks start up to, not including, end into the file at the output path.
int32_t ReadBlockRange(FlashContext& context, int32_t start, int32_t end, bool withSpare);

}  // namespace tarnoset
