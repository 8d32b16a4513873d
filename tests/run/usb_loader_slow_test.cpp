// The USB run's whole wait for a second stage that never comes (about 51 s),
// and the preparation's steps whose unanswered commands each wait out the
// loader's 3 s.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/frame_codec.h"
#include "run/usb_run_fixture.h"

namespace tarnoset::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(UsbRunTest, SecondStageThatNeverAppearsEndsWith100) {
  sim::UsbHandsetOptions options;
  options.noSecondStage = true;
  MakeHandset(options);
  PowerOn();
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetDebugMode(true);
  ASSERT_EQ(engine.Reporter().OpenLog(), 0);
  EXPECT_EQ(Run(engine, WorkMode::CodeUpgrade), kUsbNoSecondStage);
  engine.Reporter().CloseLog();
  // The boot itself went through: the handset started the loader.
  EXPECT_FALSE(handset_->StartedImage().empty());
  EXPECT_EQ(engine.ErrorMessage(), "\nno usb dlv device found!\n");
  const ViewState s = view_.State();
  EXPECT_EQ(s.barColor, (Rgb{255, 10, 10}));
  EXPECT_EQ(s.barPosition, 100);
  EXPECT_EQ(view_.StatusTexts().back(), "\nno usb dlv device found!\n");
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("no usb dlv device found!"));
}

// Each step after the loader is up ends the USB run with the USB engine's
// own code (the numbers its callers know, not the serial run's), its
// message as the status text, in an error box and with the red bar.
TEST_F(UsbRunTest, PreparationStepsThatFailEndWithTheUsbCodes) {
  const struct Case {
    const char* name;
    uint16_t unanswered;
    int32_t result;
    const char* message;
  } cases[] = {
      {"chip", CMD_READ_NAND_ID, -7, "\nread usb dlv error, #1"},
      {"ibt", CMD_GET_IBT, -8, "Wait for ibt command response fail!"},
      {"nand parameters", CMD_SET_NAND_PARAM, -9, "Set Nand Flash Parameter fail!"},
      {"manager block", CMD_GET_MANAGER_BLOCK, -80, "Get MangrBlk Fail, #"},
  };
  MakeHandset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handset_->WithLock([&c](sim::NandFlash&, sim::HandsetFaults& faults) {
      faults.dropAnswer.clear();
      for (uint32_t nth = 1; nth <= 10; ++nth) faults.DropAnswer({false, c.unanswered}, nth);
    });
    PowerOn();
    RecordingView view;
    UsbLoader engine(host_);
    engine.SetProgramFolder(home_.path());
    engine.BindView(&view);
    engine.SetDebugMode(true);
    EXPECT_EQ(engine.Run(WorkMode::CodeUpgrade), c.result);
    EXPECT_FALSE(engine.Findings().operationPhaseReached);
    const ViewState s = view.State();
    EXPECT_THAT(s.statusText, StartsWith(c.message));
    EXPECT_EQ(s.barColor, (Rgb{255, 10, 10}));
    EXPECT_EQ(s.barPosition, 100);
    ASSERT_FALSE(s.messageBoxes.empty());
    EXPECT_THAT(s.messageBoxes.back().text, StartsWith(c.message));
  }
}

}  // namespace
}  // namespace tarnoset::test
