#include "core/run_events.h"

#include "common/format.h"

namespace tarnoset {

std::string EraseAreaText(const EraseArea& area) {
  std::string text = Format("area 0x%08X..0x%08X covers whole blocks %d..%d (0x%08X..0x%08X)", area.start, area.end,
                            area.firstBlock, area.lastBlock, area.firstAddress, area.lastAddress);
  std::string held;
  const auto add = [&held](const char* what) { held += (held.empty() ? "" : ", ") + std::string(what); };
  if (area.bootBlock) add("block 0 (the boot image)");
  if (area.eerom) add("the EEROM area (RF calibration, IMEI)");
  if (area.reservoir) add("the reservoir (replacement blocks, the manager block)");
  if (!held.empty()) text += ", which hold " + held;
  return text;
}

const char* PhaseName(RunPhase phase) {
  // Without a default case, compilers that check enum switches can warn about an enumerator that
  // has no name here.
  switch (phase) {
    case RunPhase::kErase: return "erase";
    case RunPhase::kManagerBlock: return "manager-block";
    case RunPhase::kPartition: return "partition";
    case RunPhase::kBootImage: return "boot-image";
    case RunPhase::kReadBack: return "read-back";
  }
  return "unknown";
}

const char* BlockResultName(BlockResult result) {
  switch (result) {
    case BlockResult::kProgrammed: return "programmed";
    case BlockResult::kErased: return "erased";
    case BlockResult::kRead: return "read";
    case BlockResult::kBadReplaced: return "bad-replaced";
    case BlockResult::kBadSkipped: return "bad-skipped";
    case BlockResult::kFailed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, so callers never get
  // null.
  return "unknown";
}

}  // namespace tarnoset
