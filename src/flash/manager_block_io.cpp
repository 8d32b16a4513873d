#include "flash/manager_block_io.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/files.h"
#include "common/format.h"
#include "flash/block_io.h"
#include "flash/erase.h"

namespace tarnoset {

int32_t GetManagerBlock(FlashContext& context) {
  context.managerBlock.Clear();
  const int32_t n = context.chip.BlockCount;
  context.blockUse = BlockUseOf(context.managerBlock, context.ibt, n);
  if (IsSmallPage(context.chip)) return 0;

  std::array<uint8_t, kManagerBlockSize> bytes{};
  const ExchangeResult r = ExchangeGetManagerBlock(context.link, context.Exchange(), n, bytes);
  switch (r.outcome) {
    case ExchangeOutcome::kOk: break;
    case ExchangeOutcome::kNotPresent: return -1;
    case ExchangeOutcome::kBadMagic: return 1010;
    case ExchangeOutcome::kBadStatus: return 1011;
    case ExchangeOutcome::kDataMissing: return 1001;
    case ExchangeOutcome::kBadCrc: return 1100;
    default: return 1000;
  }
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
      if (context.Traits().logFileAndRecordFailures) context.reporter.WriteLog(text);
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
