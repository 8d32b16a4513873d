#include "flash/placement.h"

#include <string>

#include "common/format.h"
#include "flash/upgrade_plan.h"

namespace tarnoset {

int32_t CheckPartitionPlaces(FlashContext& context) {
  const RunSettings& settings = context.Settings();
  const UpgradePlan plan = PlanUpgrade(settings.partitionTable, &context.chip, settings.rangeIndex);
  if (plan.problems.empty()) return 0;
  const std::string text = plan.RefusalText();
  context.SetMessageAndLog(text);
  context.reporter.ShowErrorBox(text);
  return plan.RefusalCode();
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

EraseArea PlanEraseArea(const FlashChipInfo& chip, uint32_t start, uint32_t end) {
  EraseArea area;
  area.start = start;
  area.end = end;
  area.firstBlock = static_cast<int32_t>(BlockOfAddress(chip, start));
  area.lastBlock = static_cast<int32_t>(BlockOfAddress(chip, end));
  area.firstAddress = BlockAddress(chip, area.firstBlock);
  area.lastAddress = BlockAddress(chip, area.lastBlock) + static_cast<uint32_t>(chip.BlockSize) - 1;
  const int32_t tail = ReservedTailStart(chip);
  const int32_t reservoir = ReservoirStart(chip);
  area.bootBlock = area.firstBlock == 0;
  area.eerom = area.firstBlock < reservoir && area.lastBlock >= tail;
  area.reservoir = area.lastBlock >= reservoir;
  return area;
}

}  // namespace tarnoset
