// The debug log against what only POSIX gives a test: another user, a
// symbolic link, /dev/full.
#include "core/run_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace tarnoset {
namespace {

class LogSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { reporter_.SetLogFolder(dir_.path()); }

  test::TempDir dir_;
  RunReporter reporter_{LinkKind::kSerial};
};

TEST_F(LogSafetyTest, AFolderThatCannotBeWrittenGivesOneAndDropsTheLines) {
  reporter_.SetLogFolder(dir_.File("missing-folder/"));
  EXPECT_EQ(reporter_.OpenLog(), 1);
  EXPECT_FALSE(reporter_.LogOpen());
  reporter_.WriteLog("dropped\n");
  reporter_.CloseLog();
  EXPECT_FALSE(dir_.Exists("missing-folder"));

  reporter_.SetLogFolder(dir_.path());
  test::OpenForOthers(dir_.path(), true);
  const std::string failure = test::RunUnprivileged([&]() -> std::string {
    if (reporter_.OpenLog() != 1) return "the log opened in a read-only folder";
    if (reporter_.LogOpen()) return "the log counts as open";
    reporter_.WriteLog("dropped\n");
    reporter_.CloseLog();
    return "";
  });
  test::OpenForOthers(dir_.path(), false);
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(dir_.Exists("dl_log.txt"));
}

// Someone who can write the program folder (a shared station's /tmp home)
// must not get our log written through a link into a file of theirs
// choosing: the open refuses the link and touches neither it nor its target.
TEST_F(LogSafetyTest, APlantedLinkIsNotFollowed) {
  struct Case {
    const char* name;
    std::string logPath;  // "" for dl_log.txt in the program folder
    std::string linkName;
  };
  for (const Case& c : {Case{"dl_log.txt", "", "dl_log.txt"},
                        Case{"a handset's own log", dir_.File("dl_log_ttyUSB0.txt"), "dl_log_ttyUSB0.txt"}}) {
    SCOPED_TRACE(c.name);
    dir_.Write("precious", "keep me");
    const std::string link = dir_.File(c.linkName);
    ASSERT_EQ(symlink(dir_.File("precious").c_str(), link.c_str()), 0);
    RunReporter reporter(LinkKind::kSerial);
    reporter.SetLogFolder(dir_.path());
    reporter.SetLogPath(c.logPath);
    EXPECT_EQ(reporter.OpenLog(), 1);
    EXPECT_FALSE(reporter.LogOpen());
    reporter.WriteLog("dropped\n");
    reporter.CloseLog();
    EXPECT_EQ(dir_.Read("precious"), "keep me");
    struct stat st {};
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(link.c_str());
  }
}

TEST_F(LogSafetyTest, AFullDiskDoesNotStopTheRun) {
  // /dev/full takes the open and refuses every write, as a full disk does.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  reporter_.SetLogPath("/dev/full");
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog(std::string(100000, 'x') + "\n");
  reporter_.WriteLog("next\n");
  reporter_.CloseLog();
  EXPECT_FALSE(reporter_.LogOpen());
}

}  // namespace
}  // namespace tarnoset
