#include "flash/erase.h"

#include <algorithm>

#include "common/format.h"

namespace tarnoset {
namespace {

// The block that stands in for bad block b, announced in the grid and the
// log; -1 when b has no replacement, and nothing is to be erased for it.
int32_t StandInFor(FlashContext& context, int32_t block) {
  const auto replacement = context.Replacement(block);
  if (!replacement) {
    context.SetMessageAndLog(Format("\nFind a bad block #%d, no reservoir block to use", block));
    context.ReportBlock(block, BlockResult::kBadSkipped);
    return -1;
  }
  context.SetMessageAndLog(Format("\nFind a bad block #%d, use reservoir block #%d", block, *replacement));
  context.ReportBlock(block, BlockResult::kBadReplaced, *replacement);
  return *replacement;
}

// Erases `target` on behalf of block b and paints the result. On failure the
// message names b; `logIt` adds it to dl_log.txt.
int32_t EraseShown(FlashContext& context, int32_t block, int32_t target, bool logIt) {
  const int32_t r = EraseBlocks(context, target, target + 1);
  if (r != 0) {
    const std::string text = Format("Erase block%d fail, #%d", block, r);
    context.Fail(text);
    context.reporter.ShowErrorBox(text);
    if (logIt) context.reporter.WriteLog(text);
    context.ReportBlock(block, BlockResult::kFailed, target, r);
    return r;
  }
  context.ReportBlock(block, BlockResult::kErased, target);
  return 0;
}

void ShowErased(FlashContext& context, int32_t block) { context.ReportBlock(block, BlockResult::kErased); }

// The erase phase of `blocks` blocks: its bytes count towards the run.
void BeginErasePhase(FlashContext& context, int32_t blocks) {
  const uint64_t bytes = static_cast<uint64_t>(std::max(blocks, 0)) * static_cast<uint64_t>(context.chip.BlockSize);
  context.reporter.BeginPhase(PhaseStart{RunPhase::kErase, 0, 0, std::string(), bytes});
}

// The loops call this for skipped bad blocks too, because the announced totals include them and
// would otherwise not be reached.
void CountErased(FlashContext& context) { context.reporter.AddBytes(static_cast<uint64_t>(context.chip.BlockSize)); }

}  // namespace

int32_t ReadIbt(FlashContext& context) {
  context.ibt.Clear();
  const ExchangeResult r = ExchangeGetIbt(context.link, context.Exchange(), context.chip.BlockCount, context.ibt);
  if (r.Ok()) return 0;
  // Cleared again because a failed exchange may have filled part of the table.
  context.ibt.Clear();
  switch (r.outcome) {
    case ExchangeOutcome::kBadMagic:
    case ExchangeOutcome::kBadStatus:
      context.Fail(Format("Get IBT fail, %04X, %x", r.response.magic, r.response.status));
      return 4010;
    case ExchangeOutcome::kDataMissing: context.Fail("Wait for ibt fail!"); return 4001;
    default: context.Fail("Wait for ibt command response fail!"); return 4000;
  }
}

int32_t EraseBlocks(FlashContext& context, int32_t first, int32_t end) {
  const ExchangeResult r = ExchangeEraseBlock(context.link, context.Exchange(), first, end);
  if (r.Ok()) return 0;
  if (!context.Policy().tellAnswerFailuresApart) {
    context.Fail(Format("Erase block%d fail.", first));
    return 3010;
  }
  if (r.outcome == ExchangeOutcome::kAnswerMissing) return 3000;
  context.SetMessageAndLog(Format("Erase block%d fail, 0x%x", first, r.response.status));
  return 3010;
}

int32_t PartitionEraseBlocks(const FlashContext& context) {
  const int32_t blockSize = context.chip.BlockSize;
  const int32_t count = std::clamp(context.Settings().partitionTable.count, 0, kMaxPartitions);
  int32_t blocks = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t offset = context.tableV2.Offset(i);
    // With a BlockSize of 131072, an offset of 1310720 and a size of 2621440 give start 10 and end
    // 30, so 20 blocks. The limits match those of ErasePartitionBlocks, and a partition past the
    // chip adds 0 instead of a negative number.
    const int32_t start = std::max(static_cast<int32_t>(offset) / blockSize, 0);
    const int32_t end =
        std::min(static_cast<int32_t>(offset + context.tableV2.Size(i)) / blockSize, context.chip.BlockCount);
    blocks += std::max(end - start, 0);
  }
  return blocks;
}

int32_t CodeAndFileSystemEraseBlocks(const FlashContext& context) {
  // The 1 is block 0, which stays out of the erase: a chip of 1024 blocks gives 949, for blocks 1
  // to 949.
  return std::max(context.chip.BlockCount - ReservedTailBlocks - 1, 0);
}

int32_t ErasePartitionBlocks(FlashContext& context, int32_t partition) {
  const int32_t blockSize = context.chip.BlockSize;
  const uint32_t offset = context.tableV2.Offset(partition);
  const uint32_t size = context.tableV2.Size(partition);
  const int32_t start = static_cast<int32_t>(offset) / blockSize;
  const int32_t end = std::min(static_cast<int32_t>(offset + size) / blockSize, context.chip.BlockCount);
  const int32_t count = end - start;
  context.SetMessageAndLog(Format("\nErase NAND FLASH blocks from %d to %d!\n\n", start, end));
  for (int32_t b = std::max(start, 0); b < end; ++b) {
    int32_t target = b;
    if (!context.ibt.IsGoodBlock(b)) {
      target = StandInFor(context, b);
      if (target < 0) {
        CountErased(context);
        continue;
      }
    }
    if (EraseShown(context, b, target, true) != 0) return 1;
    CountErased(context);
    const int32_t k = b - start;
    // Counted from 0, so the last of 20 blocks shows 95. An empty partition never enters the loop,
    // and count is then not used as a divisor.
    context.reporter.SetProgress(static_cast<int32_t>(k * 100.0 / count));
    context.reporter.ShowElapsed();
  }
  return 0;
}

int32_t EraseBlockRange(FlashContext& context, int32_t start, int32_t end) {
  // A block number below 0 can only come from a corrupt table read back from
  // the handset; it is refused like a reversed range.
  if (start > end || start < 0) return -1;
  end = std::min(end, context.chip.BlockCount);
  const int32_t count = end - start;
  context.reporter.SetRunTotal(static_cast<uint64_t>(std::max(count, 0)) *
                               static_cast<uint64_t>(context.chip.BlockSize));
  BeginErasePhase(context, count);
  if (context.Traits().eraseRange && count > 0) {
    const int32_t r = EraseBlocks(context, start, end);
    if (r != 0) {
      const std::string text = Format("Erase block%d fail, #%d", 0, r);
      context.Fail(text);
      context.reporter.ShowErrorBox(text);
      return r;
    }
  }
  int32_t erased = 0;
  for (int32_t b = start; b < end; ++b) {
    if (!context.ibt.IsGoodBlock(b)) {
      context.ReportBlock(b, BlockResult::kBadSkipped);
      CountErased(context);
      continue;
    }
    if (!context.Traits().eraseRange) {
      const int32_t r = EraseBlocks(context, b, b + 1);
      if (r != 0) {
        const std::string text = Format("Erase block%d fail, #%d", b, r);
        context.Fail(text);
        context.reporter.ShowErrorBox(text);
        context.ReportBlock(b, BlockResult::kFailed, -1, r);
        return r;
      }
    }
    ++erased;
    ShowErased(context, b);
    CountErased(context);
    context.reporter.ShowElapsed();
    context.reporter.SetProgress(erased * 100 / count);
  }
  return 0;
}

int32_t EraseCodeAndFileSystem(FlashContext& context) {
  const int32_t n = context.chip.BlockCount;
  const int32_t areaEnd = n - ReservedTailBlocks;  // exclusive: blocks 1 .. N - 75
  if (context.Traits().eraseRange) {
    const int32_t r = EraseBlocks(context, 1, areaEnd);
    if (r != 0) {
      const std::string text = Format("Erase block fail, #%d", r);
      context.Fail(text);
      context.reporter.ShowErrorBox(text);
      return 1;
    }
  }
  for (int32_t b = 1; b < areaEnd; ++b) {
    if (context.Policy().endOnResult && context.core.Result() != 0) break;
    int32_t target = b;
    if (!context.ibt.IsGoodBlock(b)) {
      target = StandInFor(context, b);
      if (target < 0) {
        CountErased(context);
        continue;
      }
      if (EraseShown(context, b, target, true) != 0) return 1;
    } else if (!context.Traits().eraseRange) {
      if (EraseShown(context, b, target, true) != 0) return 1;
    } else {
      ShowErased(context, b);
    }
    CountErased(context);
    context.reporter.SetProgress(b * 100 / areaEnd);
    context.reporter.ShowElapsed();
  }
  return 0;
}

}  // namespace tarnoset
