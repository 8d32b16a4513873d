// The USB run's whole wait for a second stage that never comes (about 51 s).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/usb_run_fixture.h"

namespace tarnoset::test {
namespace {

using ::testing::HasSubstr;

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

}  // namespace
}  // namespace tarnoset::test
