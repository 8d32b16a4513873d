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
