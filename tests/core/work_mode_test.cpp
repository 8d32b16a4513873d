/*
 * Checks the display texts tied to each work mode: the lists of modes and ranges, then the caption
 * and status shown while a mode runs. The lists are compared whole and in order, because a range's
 * enum value doubles as its position in its mode's list.
 */
#include "core/work_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnoset {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WorkMode, ListsInWindowOrder) {
  EXPECT_THAT(WorkModeTexts(), ElementsAre("代码升级", "读取代码", "擦除"));
  EXPECT_THAT(RangeTexts(WorkMode::CodeUpgrade), ElementsAre("代码和文件系统", "代码区域"));
  EXPECT_THAT(RangeTexts(WorkMode::ReadCode), ElementsAre("依据分区表", "EEROM", "指定区域"));
  // ElementsAre also fixes the length, so a range added, dropped or moved fails here. EEROM is
  // fifth, index 4, but second, index 1, in the read list.
  EXPECT_THAT(RangeTexts(WorkMode::EraseFlash),
              ElementsAre("文件系统", "指定区域", "代码区域", "代码和文件系统", "EEROM"));
  EXPECT_THAT(RangeTexts(static_cast<WorkMode>(-1)), IsEmpty());
  // The range enums index those lists.
  EXPECT_EQ(RangeTexts(WorkMode::EraseFlash)[static_cast<int>(EraseRange::Eerom)], "EEROM");
  EXPECT_EQ(RangeTexts(WorkMode::ReadCode)[static_cast<int>(ReadRange::SpecifiedArea)], "指定区域");
  EXPECT_EQ(RangeTexts(WorkMode::CodeUpgrade)[static_cast<int>(UpgradeRange::CodeArea)], "代码区域");
}

// Plain integers rather than enums, so rows can hold values outside the named modes and ranges,
// such as mode -1 or range 7.
struct ModeCase {
  int32_t mode;
  int32_t range;
  const char* caption;
  const char* status;
};

TEST(WorkMode, CaptionsAndPhaseTexts) {
  const ModeCase cases[] = {
      {0, 0, "代码升级", "代码升级！"},
      {0, 1, "代码升级", "代码升级！"},
      {1, 0, "读FLASH数据", "读取FLASH数据！"},
      {1, 1, "读FLASH数据", "读取EEROM数据！"},
      {1, 2, "读FLASH数据", "读取FLASH数据！"},
      {1, 7, "读FLASH数据", "读取FLASH数据！"},  // any other range reads the given area
      {2, 4, "ERASE FLASH", "ERASE FLASH!"},
      {-1, 0, "代码升级", ""},  // a typed-in mode: Start treats it as an upgrade, Run does nothing
  };
  for (const ModeCase& c : cases) {
    const auto mode = static_cast<WorkMode>(c.mode);
    EXPECT_EQ(RunningCaption(mode), c.caption) << c.mode;
    // The range matters to the status alone: mode 1 with range 1 names EEROM, while its caption
    // still says FLASH.
    EXPECT_EQ(PhaseStatusText(mode, c.range), c.status) << c.mode << "/" << c.range;
  }
}

}  // namespace
}  // namespace tarnoset
