// The debug log on disk: GBK bytes with Windows text-mode line ends, in the
// program folder.
#include "core/run_reporter.h"

#include <gtest/gtest.h>

#include "support/recording_view.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { reporter_.SetLogFolder(dir_.path()); }

  test::TempDir dir_;
  RunReporter reporter_{LinkKind::kSerial};
};

TEST_F(LogTest, LinesAreStoredWithCrLfAndNothingAdded) {
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("\nInit SDI successfully!\n");
  reporter_.WriteLog("%08X: Write data");  // no line end of its own: none added
  reporter_.WriteLog("\r\nBOOT NAND VERSION V3!\r\n");
  reporter_.WriteLog("");
  reporter_.CloseLog();
  EXPECT_EQ(dir_.Read("dl_log.txt"),
            "\r\nInit SDI successfully!\r\n"
            "%08X: Write data"
            "\r\r\nBOOT NAND VERSION V3!\r\r\n");
}

TEST_F(LogTest, LinesOfAnOpenLogAlsoReachTheView) {
  // The CLI prints the log as events; without an open log there are none.
  test::RecordingView view;
  reporter_.Bind(&view);
  reporter_.WriteLog("before the log is open\n");
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("%08X: Write data\n");
  reporter_.CloseLog();
  reporter_.WriteLog("after it was closed\n");
  EXPECT_EQ(view.State().logLines, std::vector<std::string>{"%08X: Write data\n"});
  EXPECT_EQ(dir_.Read("dl_log.txt"), "%08X: Write data\r\n");
}

TEST_F(LogTest, ChineseTextIsWrittenAsGbk) {
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("擦除\n");
  reporter_.CloseLog();
  EXPECT_EQ(dir_.Read("dl_log.txt"), "\xB2\xC1\xB3\xFD\r\n");
}

TEST_F(LogTest, TextThatIsNotUtf8IsWrittenAsItsBytes) {
  // A partition name taken from the handset can be any 8 bytes.
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog(std::string("name \xFF\xC1\x80!\n", 10));
  reporter_.CloseLog();
  EXPECT_EQ(dir_.Read("dl_log.txt"), std::string("name \xFF\xC1\x80!\r\n", 11));
}

TEST_F(LogTest, OpeningAgainEmptiesTheLogOfTheLastRun) {
  dir_.Write("dl_log.txt", "an old run\r\n");
  ASSERT_EQ(reporter_.OpenLog(), 0);
  EXPECT_EQ(dir_.Read("dl_log.txt"), "");
  reporter_.WriteLog("first run\n");
  reporter_.CloseLog();

  RunReporter next(LinkKind::kUsb);
  next.SetLogFolder(dir_.path());
  ASSERT_EQ(next.OpenLog(), 0);
  next.WriteLog("second run\n");
  next.CloseLog();
  EXPECT_EQ(dir_.Read("dl_log.txt"), "second run\r\n");
}

TEST_F(LogTest, OpenWhileOpenKeepsTheLog) {
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("kept\n");
  EXPECT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("more\n");
  reporter_.CloseLog();
  EXPECT_EQ(dir_.Read("dl_log.txt"), "kept\r\nmore\r\n");
}

TEST_F(LogTest, LinesAreOnDiskBeforeTheLogIsClosed) {
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("before a hang\n");
  EXPECT_EQ(dir_.Read("dl_log.txt"), "before a hang\r\n");
}

TEST_F(LogTest, WithoutAnOpenLogNothingIsCreated) {
  // A run without debug mode never opens the log; its writes leave no file.
  reporter_.WriteLog("dropped\n");
  reporter_.CloseLog();
  EXPECT_FALSE(reporter_.LogOpen());
  EXPECT_FALSE(dir_.Exists("dl_log.txt"));

  // Nor after a debug run closed it: the old file stays as it was.
  ASSERT_EQ(reporter_.OpenLog(), 0);
  reporter_.WriteLog("run\n");
  reporter_.CloseLog();
  reporter_.WriteLog("after close\n");
  EXPECT_EQ(dir_.Read("dl_log.txt"), "run\r\n");
}

TEST_F(LogTest, AReporterWithoutAFolderOrAPathOpensNoLog) {
  // The log is the run's: nothing of the process says where it would go.
  RunReporter bare(LinkKind::kSerial);
  EXPECT_EQ(bare.OpenLog(), 1);
  EXPECT_FALSE(bare.LogOpen());
  bare.SetLogPath(dir_.File("own.txt"));
  ASSERT_EQ(bare.OpenLog(), 0);
  bare.WriteLog("mine\n");
  bare.CloseLog();
  EXPECT_EQ(dir_.Read("own.txt"), "mine\r\n");
}

}  // namespace
}  // namespace tarnoset
