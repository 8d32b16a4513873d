#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include "settings/settings_fixture.h"

namespace tarnoset {
namespace {

using test::SettingsFileTest;
using test::TempDir;
using test::WindowDefaults;

// An index inside the list is taken, one at or past the end falls back to entry 0, and a negative
// one clears the selection to -1. An empty list has no entry 0 to fall back to, so there index 0
// gives -1 too.
TEST(SettingsList, AppliesStoredIndexes) {
  const struct {
    int32_t count, index, selection;
  } cases[] = {{3, 1, 1}, {3, 2, 2}, {3, 3, 0}, {3, 7, 0}, {3, -1, -1}, {3, -9, -1}, {0, 0, -1}, {0, -1, -1}};
  for (const auto& c : cases) {
    SettingsList list{c.count, 1};
    list.Apply(c.index);
    EXPECT_EQ(list.selection, c.selection) << c.count << " entries, index " << c.index;
  }
}

TEST_F(SettingsFileTest, WithoutAFileTheDefaultsStay) {
  const SettingsModel m = Load();
  EXPECT_EQ(m.pttPathText, "");
  EXPECT_EQ(m.portList.selection, 0);
  EXPECT_EQ(m.baudList.selection, 2);
  EXPECT_EQ(m.modeList.selection, 0);
  EXPECT_EQ(m.rangeList.entryCount, 2);
  EXPECT_EQ(m.rangeList.selection, 0);
}

TEST_F(SettingsFileTest, SaveWritesExactlySixLinesAndLoadRestoresThem) {
  SettingsModel m = WindowDefaults();
  m.pttPathText = "/home/固件/v2.ptt";
  m.portList.selection = 2;
  m.baudList.selection = 0;
  m.modeList.selection = 2;
  // Loading starts with two ranges, so index 4 survives only if mode 2 has first widened the list
  // to five.
  m.rangeList = {5, 4};
  ASSERT_TRUE(SaveSettings(m, where_, sink_));
  EXPECT_TRUE(sink_.texts.empty());
  EXPECT_EQ(
      dir_.Read("tarnoset.ini"),
      "[PATH]\r\nPTT=/home/\xB9\xCC\xBC\xFE/v2.ptt\r\nCOMPORT=2\r\nWORKMODE=2\r\nBAUDRATE=0\r\nERASE_RANGE=4\r\n");

  const SettingsModel back = Load();
  EXPECT_EQ(back.pttPathText, m.pttPathText);
  EXPECT_EQ(back.rememberedPttPath, m.pttPathText);
  EXPECT_EQ(back.portList.selection, 2);
  EXPECT_EQ(back.baudList.selection, 0);
  // Erase mode with its five ranges, EEROM (4) selected.
  EXPECT_EQ(back.modeList.selection, 2);
  EXPECT_EQ(back.rangeList.entryCount, 5);
  EXPECT_EQ(back.rangeList.selection, 4);
}

// In read-code mode the path field holds another file, so saving takes rememberedPttPath instead.
// In code-upgrade mode the same model saves the field itself.
TEST_F(SettingsFileTest, ReadCodeSavesTheRememberedPath) {
  SettingsModel m = WindowDefaults();
  m.modeList.selection = kModeReadCode;
  m.pttPathText = "/prog/upload_nand/upload.ptt";
  m.rememberedPttPath = "/firmware/user.ptt";
  ASSERT_TRUE(SaveSettings(m, where_, sink_));
  EXPECT_EQ(Load().pttPathText, "/firmware/user.ptt");
  m.modeList.selection = kModeCodeUpgrade;
  ASSERT_TRUE(SaveSettings(m, where_, sink_));
  EXPECT_EQ(Load().pttPathText, "/prog/upload_nand/upload.ptt");
}

TEST_F(SettingsFileTest, LoadAppliesTheIndexRules) {
  dir_.Write("tarnoset.ini",
             "[PATH]\r\nPTT=   /a b/c.ptt   \r\nCOMPORT=-1\r\nWORKMODE=7\r\nBAUDRATE=1\r\nERASE_RANGE=9\r\n");
  const SettingsModel m = Load();
  EXPECT_EQ(m.pttPathText, "/a b/c.ptt");
  EXPECT_EQ(m.portList.selection, -1);
  EXPECT_EQ(m.modeList.selection, 0);  // 7 of three modes: the first
  EXPECT_EQ(m.baudList.selection, 1);
  EXPECT_EQ(m.rangeList.selection, 0);  // 9 of two ranges
}

TEST_F(SettingsFileTest, KeysMissingKeepDefaultsAndLooseKeysMatch) {
  dir_.Write("tarnoset.ini", "[PATH]\r\nXPTTY=/x.ptt\r\nBAUDRATE=0\r\n");
  const SettingsModel m = Load();
  // XPTTY counts as PTT because key names match when contained. The port and mode keys are absent,
  // so those lists keep their defaults, while the baud rate moves from 2 to 0.
  EXPECT_EQ(m.pttPathText, "/x.ptt");
  EXPECT_EQ(m.portList.selection, 0);
  EXPECT_EQ(m.baudList.selection, 0);
  EXPECT_EQ(m.modeList.selection, 0);
}

TEST_F(SettingsFileTest, ModeChangeRunsBeforeTheRangeIsApplied) {
  dir_.Write("tarnoset.ini", "[PATH]\r\nWORKMODE=1\r\nERASE_RANGE=2\r\n");
  SettingsModel m = WindowDefaults();
  int calls = 0;
  // The callback must already see mode 1. Judged against the default two ranges, index 2 would
  // fall back to 0; with the three ranges of mode 1 it stays 2.
  LoadSettings(m, where_, [&](SettingsModel& model) {
    ++calls;
    EXPECT_EQ(model.modeList.selection, 1);
    StandardModeChange(model);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.rangeList.entryCount, 3);
  EXPECT_EQ(m.rangeList.selection, 2);
}

TEST_F(SettingsFileTest, FailedSaveShowsTheMessageAndKeepsTheOldFile) {
  const std::string old = "[PATH]\r\nPTT=/old.ptt\r\nCOMPORT=1\r\nWORKMODE=0\r\nBAUDRATE=2\r\nERASE_RANGE=0\r\n";
  dir_.Write("tarnoset.ini", old);
  SettingsModel m = WindowDefaults();
  m.pttPathText = "/\xF0\x9F\x93\x81/new.ptt";  // no GBK form: the file cannot hold it
  EXPECT_FALSE(SaveSettings(m, where_, sink_));
  EXPECT_EQ(sink_.texts, std::vector<std::string>{"Could not save Ini file!"});
  EXPECT_EQ(dir_.Read("tarnoset.ini"), old);
}

TEST_F(SettingsFileTest, SaveIntoAMissingFolderFails) {
  const SettingsLocation nowhere{dir_.File("gone/"), "tarnoset"};
  EXPECT_FALSE(SaveSettings(WindowDefaults(), nowhere, sink_));
  EXPECT_EQ(sink_.texts.size(), 1u);
}

}  // namespace
}  // namespace tarnoset
