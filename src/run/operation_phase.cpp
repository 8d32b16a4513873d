#include "run/operation_phase.h"

#include <algorithm>
#include <string>

#include "common/format.h"
#include "flash/download.h"
#include "flash/erase.h"
#include "flash/flash_results.h"
#include "flash/manager_block_io.h"
#include "flash/placement.h"
#include "flash/read_back.h"
#include "flash/verify.h"

namespace tarnoset {
namespace {

int32_t CodeUpgrade(FlashContext& context) {
  // Before the manager block is written: a table that would write outside
  // the code area changes nothing on the handset.
  if (const int32_t refused = CheckPartitionPlaces(context); refused != 0) return refused;
  if (!context.managerBlock.IsValid()) {
    const int32_t created = CreateManagerBlock(context);
    if (created != 0) {
      // The erase and write failures have their own message; the others
      // would otherwise end the run with an empty status line.
      if (created >= -3) context.Fail(Format("Create MangrBlk Fail, #%d!", created));
      return created;
    }
  }
  const int32_t downloaded = DownloadCode(context, 0);
  if (downloaded != 0 || !context.Settings().verify || context.Interrupted()) return downloaded;
  return VerifyUpgrade(context, context.Settings().verifyFolder);
}

int32_t ReadCode(FlashContext& context) {
  const RunSettings& settings = context.Settings();
  switch (static_cast<ReadRange>(settings.rangeIndex)) {
    case ReadRange::ByPartitionTable: return ReadByPartitionTable(context, 1);
    case ReadRange::Eerom: return ReadEerom(context, false);
    default: {
      const int64_t start = BlockOfAddress(context.chip, settings.rangeStart);
      const int64_t end = static_cast<int64_t>(BlockOfAddress(context.chip, settings.rangeEnd)) + 1;
      if (const int32_t refused = CheckBlockRange(context, start, end, "Read area"); refused != 0) return refused;
      return ReadBlockRange(context, static_cast<int32_t>(start), static_cast<int32_t>(end), false);
    }
  }
}

int32_t EraseFlash(FlashContext& context) {
  const RunSettings& settings = context.Settings();
  const int32_t range = settings.rangeIndex;
  int32_t codeEnd = 0;
  if (EraseRangeNeedsCodeEnd(range)) {
    const int32_t read = ReadFlashPartitionTable(context, kReadTableOnly);
    if (read != 0) {
      context.SetMessageAndLog(Format("Read flash parameter error #%d", read));
      return read;
    }
    // The handset's table decides where the code ends, but never beyond the
    // file system: the EEROM area and the reservoir (the manager block) are
    // erased only by the EEROM range, which asks first.
    codeEnd = std::clamp(CodeEndBlock(context.flashTable, context.chip.BlockSize), 1,
                         context.chip.BlockCount - ReservedTailBlocks);
  }
  const auto span = EraseRangeBlocks(range, context.chip, settings.rangeStart, settings.rangeEnd, codeEnd);
  if (!span) {
    // The serial engine erases nothing and succeeds; USB calls it an error.
    if (!context.Policy().unknownEraseRangeFails) return 0;
    context.SetMessageAndLog(Format("\nErase Rang error #%d", range));
    return 1;
  }
  if (range == static_cast<int32_t>(EraseRange::SpecifiedArea)) {
    const int64_t start = BlockOfAddress(context.chip, settings.rangeStart);
    const int64_t end = static_cast<int64_t>(BlockOfAddress(context.chip, settings.rangeEnd)) + 1;
    if (const int32_t refused = CheckBlockRange(context, start, end, "Erase area"); refused != 0) return refused;
    // The addresses round out to whole blocks: say which, and let nobody
    // lose the boot image, the calibration or the bad-block map unasked.
    const EraseArea area = PlanEraseArea(context.chip, settings.rangeStart, settings.rangeEnd);
    context.reporter.ReportEraseArea(area);
    if (area.NeedsConfirmation() && settings.confirmAreaErase &&
        !settings.confirmAreaErase(area, context.core.StopWaitable())) {
      if (context.core.StopRequested()) return kResultStopped;
      context.SetMessageAndLog("Erase " + EraseAreaText(area) + ": not confirmed, nothing was erased");
      return kAreaEraseNotConfirmed;
    }
  }
  return EraseBlockRange(context, span->start, span->end);
}

}  // namespace

bool EraseRangeNeedsCodeEnd(int32_t range) {
  return range == static_cast<int32_t>(EraseRange::FileSystem) || range == static_cast<int32_t>(EraseRange::CodeArea);
}

std::optional<BlockSpan> EraseRangeBlocks(int32_t range, const FlashChipInfo& chip, uint32_t rangeStart,
                                          uint32_t rangeEnd, int32_t codeEnd) {
  const int32_t n = chip.BlockCount;
  const int32_t tail = n - ReservedTailBlocks;
  switch (range) {
    case static_cast<int32_t>(EraseRange::FileSystem): return BlockSpan{codeEnd, tail};
    case static_cast<int32_t>(EraseRange::SpecifiedArea):
      return BlockSpan{static_cast<int32_t>(BlockOfAddress(chip, rangeStart)),
                       static_cast<int32_t>(BlockOfAddress(chip, rangeEnd) + 1)};
    case static_cast<int32_t>(EraseRange::CodeArea): return BlockSpan{0, codeEnd};
    case static_cast<int32_t>(EraseRange::CodeAndFileSystem): return BlockSpan{0, tail};
    case static_cast<int32_t>(EraseRange::Eerom): return BlockSpan{tail, ReservoirStart(n)};
    default: return std::nullopt;
  }
}

int32_t RunOperationPhase(FlashContext& context, WorkMode mode) {
  const std::string_view status = PhaseStatusText(mode, context.Settings().rangeIndex);
  if (status.empty()) return kResultOk;
  context.reporter.ShowStatus(std::string(status));
  switch (mode) {
    case WorkMode::CodeUpgrade: return CodeUpgrade(context);
    case WorkMode::ReadCode: return ReadCode(context);
    case WorkMode::EraseFlash: return EraseFlash(context);
  }
  return kResultOk;
}

}  // namespace tarnoset
