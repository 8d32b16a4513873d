// The texts of a device on this machine's USB that WinUSB would not open.

#include "run/local_usb_winusb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnoset {
namespace {

TEST(UsbProblems, WinUsbTextsSayWhatFailedOnWhatWhyAndWhatToTry) {
  using usb::winusb::OpenStep;
  struct Case {
    OpenStep step;
    uint32_t code;
    std::vector<std::string> inError;
    std::vector<std::string> inDetail;
  };
  const Case cases[] = {
      {OpenStep::kDriver, 0, {"1209:0001", "1-4.2", "not WinUSB"}, {"Device Manager", "INF", "1209:0002"}},
      {OpenStep::kOpen, 5, {"1209:0001", "1-4.2", "another program", "ERROR_ACCESS_DENIED"}, {"close the program"}},
      {OpenStep::kOpen, 1167, {"1-4.2", "left the bus", "ERROR_DEVICE_NOT_CONNECTED"}, {"cable"}},
      {OpenStep::kInitialize, 87, {"1-4.2", "WinUSB would not take it", "ERROR_INVALID_PARAMETER"}, {"devices"}},
  };
  for (const Case& c : cases) {
    const UsbProblem p = DescribeWinUsbFailure("1-4.2", 0x1209, 0x0001, c.step, c.code);
    for (const std::string& s : c.inError) EXPECT_NE(p.error.find(s), std::string::npos) << p.error;
    for (const std::string& s : c.inDetail) EXPECT_NE(p.detail.find(s), std::string::npos) << p.detail;
  }
}

}  // namespace
}  // namespace tarnoset
