#include "flash/read_back.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/message_pump.h"
#include "flash/block_file.h"
#include "flash/block_io.h"
#include "flash/download.h"
#include "flash/flash_results.h"

namespace tarnoset {
namespace {

// A file that cannot be created or written: the code says which operation,
// the log says which file.
int32_t FileFailed(FlashContext& context, const std::string& path) {
  context.SetMessageAndLog("\nWrite file fail: " + path + "\n");
  return kImageFileFailed;
}

// `bytes` of flash block `block` read on behalf of `logical` (the block the
// file asked for: a bad one reads from its replacement).
void CountRead(FlashContext& context, int32_t logical, int32_t block, uint32_t bytes) {
  context.ReportBlock(logical, BlockResult::kRead, block);
  context.reporter.AddBytes(bytes);
  context.core.Pump().PumpMessages();
}

// The end of a read-back file: renamed to its name when `complete` (and
// reported as written), else kept only as "<name>.partial" (logged), so that
// nothing looks complete that is not. A file that cannot be committed fails
// as a write does.
int32_t EndFile(FlashContext& context, OutputFile& file, bool complete, int32_t result, uint64_t bytes) {
  if (complete) {
    if (file.Commit()) {
      context.reporter.ReportFile(file.Path(), bytes);
      return result;
    }
    return result != 0 ? result : FileFailed(context, file.Path());
  }
  file.Abandon();
  context.reporter.WriteLog("\nIncomplete file kept as " + file.PartialPath() + "\n");
  return result;
}

// The EEROM area and a block range: every block in turn into one file.
int32_t ReadBlocksToFile(FlashContext& context, int32_t start, int32_t end, bool withSpare, bool followMap) {
  const std::string& path = context.Settings().outputPath;
  OutputFile file(path);
  if (!file.Open()) return FileFailed(context, path);
  const int32_t chunk = BlockBytes(context.chip, withSpare);
  const uint64_t totalBytes = static_cast<uint64_t>(std::max(end - start, 0)) * static_cast<uint64_t>(chunk);
  context.reporter.SetRunTotal(totalBytes);
  context.reporter.BeginPhase(PhaseStart{RunPhase::kReadBack, 0, 0, path, totalBytes});
  context.reporter.SetProgressTotal(static_cast<uint32_t>(end - start) * static_cast<uint32_t>(chunk));
  context.reporter.SetProgressDone(0);
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  const bool mapValid = context.managerBlock.IsValid();
  int32_t result = 0;
  bool complete = true;
  for (int32_t b = start; b < end; ++b) {
    int32_t source = b;
    if (followMap && mapValid) source = context.Replacement(b).value_or(b);
    const int32_t r = ReadWithRetries(context, buffer, source, withSpare, true);
    if (r != 0) {
      complete = false;
      if (context.Interrupted()) break;  // stopped: no failed block
      context.ReportBlock(b, BlockResult::kFailed, source, r + kBlockTransferOffset);
      result = r + kBlockTransferOffset;
      break;
    }
    if (!file.Write(buffer)) {
      complete = false;
      result = FileFailed(context, path);
      break;
    }
    CountRead(context, b, source, static_cast<uint32_t>(chunk));
  }
  result = EndFile(context, file, complete, result, totalBytes);
  if (result == 0 && !complete) return context.core.Result();
  return result;
}

// The report of ReadByPartitionTable stays "upload.ptt.partial" while the
// files are read, so that a run killed part-way leaves no report listing
// files that are not there.
std::string PendingReportPath(const FlashContext& context) { return context.Settings().outputPath + ".partial"; }

// The report after a read-back that did not get every file: it lists only
// the partitions whose files are complete, and stays "upload.ptt.partial"
// (listing them all) when the boot image is not complete.
void ReportCompleteFiles(FlashContext& context, bool bootComplete, int32_t completePartitions) {
  if (!bootComplete) return;
  const std::string& path = context.Settings().outputPath;
  FlashPartitionTable listed = context.flashTable;
  listed.count = completePartitions;
  const std::string bytes = ToTextMode(BuildUploadReport(listed, context.chip.BlockSize));
  if (!WriteFileAtomically(path, bytes)) return;
  platform::RemoveFile(PendingReportPath(context));
  context.reporter.ReportFile(path, bytes.size());
}

// Every file is complete: the report takes its own name.
int32_t CommitReport(FlashContext& context) {
  const std::string& path = context.Settings().outputPath;
  const std::string pending = PendingReportPath(context);
  uint64_t size = 0;
  if (!platform::SizeOf(pending, size) || !platform::RenameFile(pending, path)) return FileFailed(context, path);
  context.reporter.ReportFile(path, size);
  return 0;
}

// Temporary files that a killed read-back left in the folders this one writes.
void RemoveLeftovers(FlashContext& context) {
  const RunSettings& settings = context.Settings();
  const std::string outputName = settings.outputPath.substr(FolderOf(settings.outputPath).size());
  const std::vector<std::string> names = {kBootImageFileName, "upload_eerom.bin", "upload_range.bin", outputName};
  std::vector<std::string> folders = {settings.dataFolder};
  if (FolderOf(settings.outputPath) != settings.dataFolder) folders.push_back(FolderOf(settings.outputPath));
  for (const std::string& folder : folders) {
    const int removed = RemoveLeftoverTemporaries(folder, names);
    if (removed > 0)
      context.reporter.WriteLog(
          Format("\nRemoved %d temporary files of an unfinished read-back from %s\n", removed, folder.c_str()));
  }
}

// Reads the table from block 0; with `reportPath`, also writes the report
// there, first removing `stale` when given (an older report that this run
// makes untrue).
int32_t ReadTable(FlashContext& context, const std::string* reportPath, const std::string* stale) {
  std::vector<uint8_t> block0(static_cast<size_t>(context.chip.BlockSize));
  const int32_t r = ReadBlock(context, block0, 0, false);
  if (r != 0) return r + kBlock0ReadOffset;
  if (!ParseFlashPartitionTable(block0, context.flashTable)) return 1;
  context.bootImageVersion = context.flashTable.version;
  if (reportPath == nullptr) return 0;
  if (stale != nullptr) platform::RemoveFile(*stale);
  const std::string bytes = ToTextMode(BuildUploadReport(context.flashTable, context.chip.BlockSize));
  if (!WriteFileAtomically(*reportPath, bytes)) return FileFailed(context, *reportPath);
  if (stale == nullptr) context.reporter.ReportFile(*reportPath, bytes.size());
  return 0;
}

// The boot image and the partitions, each telling whether its file is complete.
int32_t ReadBootImageFile(FlashContext& context, bool& complete) {
  complete = false;
  const std::string path = context.Settings().dataFolder + kBootImageFileName;
  OutputFile file(path);
  if (!file.Open()) return FileFailed(context, path);
  context.reporter.BeginPhase(PhaseStart{RunPhase::kReadBack, 0, 0, path, kBootImageReadBytes});
  const int32_t pageSize = context.chip.PageSize;
  std::vector<uint8_t> page(static_cast<size_t>(pageSize + context.chip.SpareSize));
  int32_t remaining = kBootImageReadBytes;
  int32_t pageNumber = 0;
  int32_t result = 0;
  while (remaining > 0 && !context.Interrupted()) {
    const int32_t n = std::min(pageSize, remaining);
    const int32_t r = ReadPage(context, page, 0, pageNumber, n);
    if (r != 0) {
      if (!context.Interrupted()) result = r + kBlock0ReadOffset;  // a stop that ended the read is no failure
      break;
    }
    if (!file.Write(std::span(page).first(static_cast<size_t>(n)))) {
      result = FileFailed(context, path);
      break;
    }
    remaining -= n;
    ++pageNumber;
    CountRead(context, 0, 0, static_cast<uint32_t>(n));
  }
  complete = result == 0 && remaining == 0;
  result = EndFile(context, file, complete, result, kBootImageReadBytes);
  if (result != 0) {
    complete = false;
    context.ReportBlock(0, BlockResult::kFailed, -1, result);
  }
  return result;
}

int32_t ReadPartitionFile(FlashContext& context, int32_t partition, bool& complete) {
  complete = false;
  const FlashPartitionTable& t = context.flashTable;
  const std::string path = context.Settings().dataFolder + PartitionFileName(t, partition);
  OutputFile file(path);
  if (!file.Open()) return FileFailed(context, path);
  const uint64_t totalBytes = t.ReadLength(partition);
  context.reporter.BeginPhase(PhaseStart{RunPhase::kReadBack, partition + 1, t.count, path, totalBytes});

  const FlashChipInfo& chip = context.chip;
  const int32_t first = static_cast<int32_t>(t.Offset(partition)) / chip.BlockSize;
  const int32_t end = first + static_cast<int32_t>(t.Size(partition)) / chip.BlockSize;
  const bool withSpare = t.IsRaw(partition);
  const int32_t chunk = BlockBytes(chip, withSpare);
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  const bool mapValid = context.managerBlock.IsValid();

  uint64_t remaining = t.ReadLength(partition);
  int32_t b = first;
  int32_t result = 0;
  while (remaining > 0 && !context.Interrupted()) {
    if (b >= end) {
      result = kPartitionOverflow;
      break;
    }
    int32_t source = b;
    if (!context.ibt.IsGoodBlock(b)) {
      // A bad block without a known replacement is left out: the file holds
      // the following good blocks in its place.
      const auto replacement = mapValid ? context.Replacement(b) : std::nullopt;
      if (!replacement) {
        context.ReportBlock(b, BlockResult::kBadSkipped);
        ++b;
        continue;
      }
      source = *replacement;
    }
    const auto n = static_cast<int32_t>(std::min<uint64_t>(remaining, static_cast<uint64_t>(chunk)));
    const int32_t r = ReadWithRetries(context, buffer, source, withSpare, false);
    if (r != 0) {
      if (!context.Interrupted()) result = r + kBlockTransferOffset;  // a stop that ended the read is no failure
      break;
    }
    if (!file.Write(std::span(buffer).first(static_cast<size_t>(n)))) {
      result = FileFailed(context, path);
      break;
    }
    remaining -= static_cast<uint64_t>(n);
    CountRead(context, b, source, static_cast<uint32_t>(n));
    ++b;
  }
  complete = result == 0 && remaining == 0;
  result = EndFile(context, file, complete, result, totalBytes);
  if (result != 0) {
    complete = false;
    context.ReportBlock(b, BlockResult::kFailed, -1, result);
  }
  return result;
}

// The failure text's note of the file that was not completed.
std::string FileNote(const std::string& name) { return ": " + name + " is incomplete, kept as " + name + ".partial"; }

}  // namespace

int32_t ReadWithRetries(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare,
                        bool plainPause) {
  int32_t r = 0;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    if (attempt > 0) {
      if (context.Interrupted()) return r;
      PauseBeforeRetry(context, plainPause);
      if (context.Interrupted()) return r;
    }
    r = ReadBlock(context, buffer, block, withSpare);
    if (r == 0) return 0;
  }
  return r;
}

int32_t ReadFlashPartitionTable(FlashContext& context, uint32_t mode) {
  return ReadTable(context, mode == kReadTableWithReport ? &context.Settings().outputPath : nullptr, nullptr);
}

int32_t ReadByPartitionTable(FlashContext& context, int32_t /*unused*/) {
  RunReporter& reporter = context.reporter;
  reporter.ShowStatus("Get nand flash aprameter...");
  RemoveLeftovers(context);
  const std::string pending = PendingReportPath(context);
  const int32_t table = ReadTable(context, &pending, &context.Settings().outputPath);
  if (table != 0) {
    context.Fail(Format("Read flash parameter error #%d", table));
    return 1;
  }
  const FlashPartitionTable& t = context.flashTable;
  uint32_t total = kBootImageReadBytes;
  for (int32_t i = 0; i < t.count; ++i) total += t.ReadLength(i);
  reporter.SetProgressTotal(total);
  reporter.SetProgressDone(0);
  reporter.SetRunTotal(total);

  reporter.ShowStatus("Read NAND_BOOT...");
  bool complete = false;
  const int32_t boot = ReadBootImageFile(context, complete);
  if (!complete) ReportCompleteFiles(context, false, 0);
  if (boot != 0) {
    const std::string text = Format("Read BOOT_NAND error #%d", boot) + FileNote(kBootImageFileName);
    context.Fail(text);
    reporter.ShowErrorBox(text);
    return 2;
  }
  if (!complete) return context.core.Result();
  for (int32_t i = 0; i < t.count; ++i) {
    reporter.ShowStatus(Format("Read partition_#%02d...", i + 1));
    const int32_t r = ReadPartitionFile(context, i, complete);
    if (!complete) ReportCompleteFiles(context, true, i);
    if (r != 0) {
      const std::string text = Format("Read Partition%d error #%d", i + 1, r) + FileNote(PartitionFileName(t, i));
      context.Fail(text);
      reporter.ShowErrorBox(text);
      return i + 3;
    }
    if (!complete) return context.core.Result();
  }
  if (const int32_t r = CommitReport(context); r != 0) {
    context.Fail(Format("Read flash parameter error #%d", r));
    return 1;
  }
  return context.core.Result();
}

int32_t ReadBootImage(FlashContext& context) {
  bool complete = false;
  return ReadBootImageFile(context, complete);
}

int32_t ReadPartition(FlashContext& context, int32_t partition) {
  bool complete = false;
  return ReadPartitionFile(context, partition, complete);
}

int32_t ReadEerom(FlashContext& context, bool withSpare) {
  RemoveLeftovers(context);
  const int32_t n = context.chip.BlockCount;
  return ReadBlocksToFile(context, n - ReservedTailBlocks, n, withSpare, false);
}

int32_t ReadBlockRange(FlashContext& context, int32_t start, int32_t end, bool withSpare) {
  RemoveLeftovers(context);
  return ReadBlocksToFile(context, start, end, withSpare, true);
}

}  // namespace tarnoset
