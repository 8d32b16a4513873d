/*
 * Refuses partition tables and block areas that do not fit the chip, by comparing block numbers
 * only. Both checks must run before the first erase, as their messages and result codes assume
 * that nothing has been touched yet.
 */
#include "flash/placement.h"

#include <algorithm>
#include <string>

#include "common/format.h"

namespace tarnoset {

int32_t CheckPartitionPlaces(FlashContext& context) {
  const PartitionTable& table = context.Settings().partitionTable;
  const int32_t count = std::clamp(table.count, 0, kMaxPartitions);
  const int64_t n = context.chip.BlockCount;
  const int64_t block = context.chip.BlockSize;
  const int64_t codeEnd = n - ReservedTailBlocks;
  for (int32_t i = 0; i < count; ++i) {
    const PartitionEntry& e = table.entries[static_cast<size_t>(i)];
    // In 64 bits: offset + size may pass 4 GiB.
    const int64_t first = static_cast<int64_t>(e.offset) / block;
    // Rounded up to the first block after the partition. With 0x20000-byte blocks, offset 0x40000
    // and size 0x20001 give first 2, end 4 and last 3.
    const int64_t end = (static_cast<int64_t>(e.offset) + e.size + block - 1) / block;
    // An empty partition still counts as its first block: at offset 0x40000 end is 2, and last
    // becomes 2 instead of 1.
    const int64_t last = std::max(first, end - 1);
    std::string where;
    if (first < 1) {
      where = "block 0 holds the boot image";
    } else if (last >= n) {
      where = Format("the chip ends at block %d", static_cast<int>(n - 1));
    } else if (last >= codeEnd) {
      where = Format("blocks %d..%d are the EEROM area and the reservoir", static_cast<int>(codeEnd),
                     static_cast<int>(n - 1));
    } else {
      continue;
    }
    const std::string text = Format("Partition #%d lies in blocks %lld..%lld, but %s: nothing was erased or written",
                                    i + 1, static_cast<long long>(first), static_cast<long long>(last), where.c_str());
    context.SetMessageAndLog(text);
    context.reporter.ShowErrorBox(text);
    return kPartitionPlaceRefused;
  }
  return 0;
}

int32_t CheckBlockRange(FlashContext& context, int64_t start, int64_t end, const char* what) {
  const int64_t n = context.chip.BlockCount;
  std::string text;
  // An empty area (end equal to start) passes as long as start is on the chip; start 10 with end
  // 10 is accepted.
  if (end < start) {
    text = Format("%s: the area's end (block %lld) lies below its start (block %lld)", what,
                  static_cast<long long>(end - 1), static_cast<long long>(start));
  } else if (start >= n || end > n) {
    text = Format("%s: blocks %lld..%lld lie past the chip, whose last block is %lld", what,
                  static_cast<long long>(start), static_cast<long long>(end - 1), static_cast<long long>(n - 1));
  } else {
    return 0;
  }
  context.SetMessageAndLog(text);
  return kRangeRefused;
}

}  // namespace tarnoset
