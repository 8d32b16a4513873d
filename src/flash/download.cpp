#include "flash/download.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "core/message_pump.h"
#include "flash/block_file.h"
#include "flash/block_io.h"
#include "flash/boot_image.h"
#include "flash/erase.h"
#include "flash/flash_results.h"
#include "flash/placement.h"

namespace tarnoset {
namespace {

// Sends the same buffer to the same target until one attempt succeeds, and otherwise returns the
// last attempt's code. A stop between attempts returns the previous failure, which is not 0, so
// the caller must ask Interrupted before it treats the code as a failed block.
int32_t ProgramWithRetries(FlashContext& context, std::vector<uint8_t>& buffer, int32_t target, bool withSpare,
                           int32_t length) {
  int32_t r = 0;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    if (attempt > 0) {
      // A stop ends the attempts at once (it may itself have ended the last one).
      if (context.Interrupted()) return r;
      PauseBeforeRetry(context, false);
      if (context.Interrupted()) return r;
    }
    if (IsSmallPage(context.chip)) {
      r = WriteBlockSmallPage(context, buffer, target, withSpare, length);
    } else {
      r = WriteBlock(context, buffer, target, withSpare, length);
    }
    if (r == 0) return 0;
  }
  return r;
}

}  // namespace

void BuildTargetPartitionTables(FlashContext& context) {
  BuildTargetPartitionTables(context.Settings().partitionTable, context.tableV2, context.tableV3);
}

int32_t WritePartition(FlashContext& context, int32_t partition) {
  const RunSettings& settings = context.Settings();
  const PartitionEntry& entry = settings.partitionTable.entries[static_cast<size_t>(partition)];
  const std::string path = context.ImagePath(settings.partitionTable.fileNames[static_cast<size_t>(partition)]);
  InputFile file(path);
  if (!file.Open()) {
    if (context.Policy().logFileAndRecordFailures) context.reporter.WriteLog("\nOpen file fail: \n" + path + "\n");
    return kImageFileFailed;
  }
  const uint32_t contentSize = context.tableV2.ContentSize(partition);
  if (file.Length() != contentSize) return kPartitionOverflow;

  const FlashChipInfo& chip = context.chip;
  const auto offset = static_cast<int32_t>(context.tableV2.Offset(partition));
  const auto size = static_cast<int32_t>(context.tableV2.Size(partition));
  const int32_t first = offset / chip.BlockSize;
  const int32_t end = first + size / chip.BlockSize;
  const bool withSpare = entry.id >= kRawPartitionId;
  const int32_t chunk = BlockBytes(chip, withSpare);
  // Room for the small-page command's padding up to a whole unit.
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk + UnitSize(chip, withSpare)), 0xFF);

  uint64_t remaining = contentSize;
  int32_t b = first;
  int32_t result = 0;
  while (remaining > 0) {
    if (context.Interrupted()) break;
    if (b >= end) {
      result = kPartitionOverflow;
      break;
    }
    const int32_t target = context.Replacement(b).value_or(b);
    const auto n = static_cast<int32_t>(std::min<uint64_t>(remaining, static_cast<uint64_t>(chunk)));
    if (!file.Read(std::span(buffer).first(static_cast<size_t>(n)))) {
      result = kImageReadFailed;
      break;
    }
    const int32_t programmed = ProgramWithRetries(context, buffer, target, withSpare, n);
    // A block cut short by a stop ends the partition as a stop does between
    // blocks: the stopped path, not a failed block.
    if (programmed != 0 && context.Interrupted()) break;
    if (programmed != 0) {
      result = programmed + kBlockTransferOffset;
      break;
    }
    context.ReportBlock(b, BlockResult::kProgrammed, target);
    context.reporter.AddBytes(static_cast<uint64_t>(n));
    ++b;
    remaining -= static_cast<uint64_t>(n);
    context.core.Pump().PumpMessages();
  }
  file.Close();
  // The partition's own block shows where it failed, not its replacement.
  if (result != 0) context.ReportBlock(b, BlockResult::kFailed, -1, result);
  return result;
}

int32_t DownloadCode(FlashContext& context, int32_t /*unused*/) {
  // Nothing is erased for a table that would write outside the code area.
  if (const int32_t refused = CheckPartitionPlaces(context); refused != 0) return refused;
  const RunSettings& settings = context.Settings();
  const PartitionTable& table = settings.partitionTable;
  const int32_t count = std::clamp(table.count, 0, kMaxPartitions);
  RunReporter& reporter = context.reporter;

  uint32_t total = table.bootNandFileSize;
  for (int32_t i = 0; i < count; ++i) total += context.tableV2.ContentSize(i);
  reporter.SetProgress(0);

  // The typed events count the erase in bytes of flash as well.
  const bool byPartition = settings.rangeIndex == static_cast<int32_t>(UpgradeRange::CodeArea);
  const int32_t eraseBlocks = byPartition ? PartitionEraseBlocks(context) : CodeAndFileSystemEraseBlocks(context);
  const uint64_t eraseBytes = static_cast<uint64_t>(eraseBlocks) * static_cast<uint64_t>(context.chip.BlockSize);
  reporter.SetRunTotal(eraseBytes + total);
  reporter.BeginPhase(PhaseStart{RunPhase::kErase, 0, 0, std::string(), eraseBytes});

  reporter.ShowStatus("Erase nand flash blocks... ...");
  reporter.SetBarColor(Rgb{255, 100, 255});
  if (byPartition) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t r = ErasePartitionBlocks(context, i);
      if (r != 0) {
        const std::string text = Format("Erase partition %d fail, #%d", i, r);
        context.Fail(text);
        reporter.ShowErrorBox(text);
        return kDownloadErasePartitionFailed;
      }
    }
  } else if (EraseCodeAndFileSystem(context) != 0) {
    return kDownloadEraseAreaFailed;
  }

  // From here the bar follows the images written.
  reporter.SetProgressTotal(total);
  reporter.SetProgressDone(0);
  reporter.SetProgress(0);
  reporter.SetBarColor(kBarBlue);
  for (int32_t i = 0; i < count; ++i) {
    // A stop ends the download here: nothing more is written, least of all
    // block 0.
    if (context.Interrupted()) return context.core.Result();
    const std::string status = Format("Write partition_#%02d...", i + 1);
    reporter.BeginPhase(PhaseStart{RunPhase::kPartition, i + 1, count, table.fileNames[static_cast<size_t>(i)],
                                   context.tableV2.ContentSize(i)});
    reporter.ShowStatus(status);
    if (context.Policy().logSteps) context.SetMessageAndLog(status);
    const int32_t r = WritePartition(context, i);
    if (r != 0) {
      if (const auto failed = context.Policy().partitionWriteFailed) {
        const std::string text = failed(i + 1, r);
        context.Fail(text);
        reporter.ShowErrorBox(text);
        reporter.WriteLog(text);
      } else {
        reporter.ShowErrorBox(context.core.ErrorMessage());
      }
      context.core.SetResult(kDownloadWriteFailed);
      return kDownloadWriteFailed;
    }
  }
  if (context.Interrupted()) return context.core.Result();

  reporter.BeginPhase(PhaseStart{RunPhase::kBootImage, 0, 0, table.bootNandFileName, table.bootNandFileSize});
  reporter.ShowStatus("Write nand_boot file...");
  const int32_t r = WriteBootImage(context);
  if (r != 0) {
    const std::string text = Format("Write boot nand fail, #%d", r);
    context.Fail(text);
    reporter.ShowErrorBox(text);
    reporter.WriteLog(text);
    context.core.SetResult(kDownloadWriteFailed);
    return kDownloadWriteFailed;
  }
  return context.core.Result();
}

}  // namespace tarnoset
