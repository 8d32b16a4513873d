// The USB run that sits out the whole wait for a second stage that never
// comes (about 51 s), and, beside it, a boot ROM whose every download ends
// in dfuERROR: the loader never goes out, so that run ends at once.

#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using UsbSlowTest = SerialRunTest;

TEST_F(UsbSlowTest, SecondStageThatNeverAppearsEndsWith100) {
  const CliRun run = RunUsb({"info"}, {"--no-second-stage"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Final(run)["result"], 100);
  EXPECT_EQ(Final(run)["error"], "\nno usb dlv device found!\n");
}

TEST_F(UsbSlowTest, ThreeErrorRoundsFailTheLoadWith305) {
  const CliRun run = RunUsb({"info"}, {"--dfu-error", "DNLOAD:1", "--dfu-error", "DNLOAD:2", "--dfu-error", "DNLOAD:3",
                                       "--dfu-error", "DNLOAD:4"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Final(run)["result"], -3);
  EXPECT_NE(Final(run)["error"].get<std::string>().find("error code = #305"), std::string::npos) << run.out;
  EXPECT_NE(Final(run)["explanation"].get<std::string>().find("could not be loaded over DFU"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("search usb dlv device..."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarnoset::test
