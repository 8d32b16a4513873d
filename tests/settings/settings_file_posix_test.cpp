// The settings file in a folder the user cannot write into: another user,
// which only POSIX gives a test.
#include <gtest/gtest.h>

#include "settings/settings_fixture.h"
#include "support/unprivileged.h"

namespace tarnoset {
namespace {

using test::SettingsFileTest;
using test::WindowDefaults;

TEST_F(SettingsFileTest, FailedSaveIntoAReadOnlyFolderShowsTheMessageAndKeepsTheOldFile) {
  const std::string old = "[PATH]\r\nPTT=/old.ptt\r\nCOMPORT=1\r\nWORKMODE=0\r\nBAUDRATE=2\r\nERASE_RANGE=0\r\n";
  dir_.Write("tarnoset.ini", old);
  SettingsModel m = WindowDefaults();
  m.pttPathText = "/new.ptt";
  test::OpenForOthers(dir_.path(), true);
  const std::string failure = test::RunUnprivileged([&]() -> std::string {
    if (SaveSettings(m, where_, sink_)) return "saved into a read-only folder";
    if (sink_.texts.size() != 1 || sink_.texts[0] != "Could not save Ini file!") return "no message shown";
    return "";
  });
  test::OpenForOthers(dir_.path(), false);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(dir_.Read("tarnoset.ini"), old);
}

}  // namespace
}  // namespace tarnoset
