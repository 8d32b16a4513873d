/*
 * Turns a run's mode and range numbers into fixed display texts in static storage, so returned
 * spans and views stay valid, and checks address pairs without keeping state.
 */
#include "core/work_mode.h"

#include <array>

#include "common/format.h"

namespace tarnoset {
namespace {

constexpr std::array<std::string_view, 3> kModeTexts{"代码升级", "读取代码", "擦除"};

// A text's position is its enum value, so reordering a list would mislabel ranges: erase index 4
// must stay EEROM.
constexpr std::array<std::string_view, 2> kUpgradeRangeTexts{"代码和文件系统", "代码区域"};
constexpr std::array<std::string_view, 3> kReadRangeTexts{"依据分区表", "EEROM", "指定区域"};
constexpr std::array<std::string_view, 5> kEraseRangeTexts{"文件系统", "指定区域", "代码区域", "代码和文件系统",
                                                           "EEROM"};

}  // namespace

std::span<const std::string_view> WorkModeTexts() { return kModeTexts; }

std::span<const std::string_view> RangeTexts(WorkMode mode) {
  switch (mode) {
    case WorkMode::CodeUpgrade: return kUpgradeRangeTexts;
    case WorkMode::ReadCode: return kReadRangeTexts;
    case WorkMode::EraseFlash: return kEraseRangeTexts;
  }
  // Reached by a code such as -1, which the enum's int32_t type can hold.
  return {};
}

std::string_view RunningCaption(WorkMode mode) {
  switch (mode) {
    case WorkMode::ReadCode: return "读FLASH数据";
    case WorkMode::EraseFlash: return "ERASE FLASH";
    case WorkMode::CodeUpgrade: break;
  }
  return "代码升级";
}

std::string_view PhaseStatusText(WorkMode mode, int32_t rangeIndex) {
  switch (mode) {
    case WorkMode::CodeUpgrade: return "代码升级！";
    case WorkMode::ReadCode:
      // Any index but 1, even an unlisted one, gets the FLASH text.
      return rangeIndex == static_cast<int32_t>(ReadRange::Eerom) ? "读取EEROM数据！" : "读取FLASH数据！";
    case WorkMode::EraseFlash: return "ERASE FLASH!";
  }
  return {};
}

std::string CheckAddressRange(uint32_t start, uint32_t end) {
  // Equal addresses pass: with start 0x20000, end 0x20000 gives "" and 0x1FFFF the message.
  if (end < start) return Format("the end 0x%08X lies below the start 0x%08X", end, start);
  return "";
}

}  // namespace tarnoset
