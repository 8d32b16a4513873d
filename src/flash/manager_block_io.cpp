#include "flash/manager_block_io.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/files.h"
#include "common/format.h"
#include "flash/block_io.h"
#include "flash/download.h"
#include "flash/erase.h"

namespace tarnoset {
namespace {

int32_t ManagerBlockResult(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::kOk: return 0;
    case ExchangeOutcome::kNotPresent: return -1;
    case ExchangeOutcome::kBadMagic: return 1010;
    case ExchangeOutcome::kBadStatus: return 1011;
    case ExchangeOutcome::kDataMissing: return 1001;
    case ExchangeOutcome::kBadCrc: return 1100;
    default: return 1000;
  }
}

}  // namespace

int32_t GetManagerBlock(FlashContext& context) {
  context.managerBlock.Clear();
  const int32_t n = context.chip.BlockCount;
  context.blockUse = BlockUseOf(context.managerBlock, context.ibt, n);
  if (IsSmallPage(context.chip)) return 0;

  // Asked for again after a bad or missing answer, as a block read is: a
  // passing fault on the line must not end the run. "None" is an answer.
  std::array<uint8_t, kManagerBlockSize> bytes{};
  int32_t result = 0;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    if (attempt > 0) {
      if (context.Interrupted()) return result;
      PauseBeforeRetry(context, false);
      if (context.Interrupted()) return result;
    }
    result = ManagerBlockResult(ExchangeGetManagerBlock(context.link, context.Exchange(), n, bytes).outcome);
    if (result <= 0) break;
  }
  if (result != 0) return result;
  context.managerBlock = ManagerBlock::Unpack(bytes);
  context.blockUse = BlockUseOf(context.managerBlock, context.ibt, n);
  if (context.DebugMode()) {
    // Only the file is lost when the folder cannot take it.
    const RunSettings& settings = context.Settings();
    const std::string path =
        settings.badBlockMapPath.empty() ? settings.dataFolder + kBadBlockMapFileName : settings.badBlockMapPath;
    WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return 0;
}

int32_t CreateManagerBlock(FlashContext& context) {
  ManagerBlockPlan plan = PlanManagerBlock(context.ibt, context.chip.BlockCount);
  context.managerBlock = plan.record;
  context.blockUse = plan.use;
  if (plan.result != 0) return plan.result;
  context.reporter.BeginPhase(PhaseStart{RunPhase::kManagerBlock, 0, 0, std::string(), 0});

  const auto bytes = context.managerBlock.Pack();
  const int32_t length = std::min<int32_t>(context.chip.BlockSize, static_cast<int32_t>(kManagerBlockSize));
  for (int32_t m : {plan.firstCopy, plan.secondCopy}) {
    const int32_t erased = EraseBlocks(context, m, m + 1);
    if (erased != 0) {
      const std::string text = Format("Erase block%d fail, #%d", m, erased);
      context.Fail(text);
      if (context.Policy().logFileAndRecordFailures) context.reporter.WriteLog(text);
      context.reporter.ShowErrorBox(text);
      context.ReportBlock(m, BlockResult::kFailed, -1, -4);
      return -4;
    }
    context.reporter.ReportBlockErased(m);
    if (WriteBlock(context, bytes, m, false, length) != 0) {
      context.ReportBlock(m, BlockResult::kFailed, -1, -5);
      return -5;
    }
    context.ReportBlock(m, BlockResult::kProgrammed);
  }
  return 0;
}

}  // namespace tarnoset
