#pragma once
// The IBT read at the start of every run, the erase exchange, and the erase
// loops built on it: a partition's blocks with reservoir replacement of bad
// blocks, a plain block range with bad blocks skipped, and the download's
// erase of the code and file system area.

#include <cstdint>

#include "flash/flash_context.h"

namespace tarnoset {

// Reads the IBT into context.ibt. 0; 4000 no answer; 4010 bad answer (status
// above 20); 4001 the table did not arrive. A failure leaves it cleared.
int32_t ReadIbt(FlashContext& context);

// One erase exchange. Serial: block `first` alone; USB: `first` up to, not
// including, `end`. 0; 3010 not acknowledged or refused; 3000 (USB) no answer.
int32_t EraseBlocks(FlashContext& context, int32_t first, int32_t end);

// The blocks the two upgrade ranges erase: every partition's own blocks
// (CodeArea), or blocks 1 .. N - 75 (code and file system).
int32_t PartitionEraseBlocks(const FlashContext& context);
int32_t CodeAndFileSystemEraseBlocks(const FlashContext& context);

// Erases every block of partition i of the target table built for this run,
// replacing bad blocks by their reservoir block. A bad block without a
// replacement is shown "NG" and not erased. 0, or 1 when an erase failed.
int32_t ErasePartitionBlocks(FlashContext& context, int32_t partition);

// Erases blocks start up to, not including, end (clamped to the chip),
// skipping bad blocks. -1 when start is above end (or below 0); otherwise 0
// or the failing EraseBlocks code.
int32_t EraseBlockRange(FlashContext& context, int32_t start, int32_t end);

// The code upgrade's erase of blocks 1 to N - 75 (block 0 is left for the
// boot image), with bad blocks replaced as for a partition. 0, or 1.
int32_t EraseCodeAndFileSystem(FlashContext& context);

}  // namespace tarnoset
