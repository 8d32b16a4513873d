// The texts of a device on this machine's USB that libusb would not open or
// claim.

#include "run/local_usb_libusb.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

namespace tarnoset {
namespace {

TEST(UsbProblems, TextsSayWhatFailedOnWhatWhyAndWhatToTry) {
  struct Case {
    bool claim;
    int code;
    std::vector<std::string> inError;
    std::vector<std::string> inDetail;
  };
  const Case cases[] = {
      {false,
       LIBUSB_ERROR_ACCESS,
       {"open", "1209:0001", "1-4.2", "permission denied", "LIBUSB_ERROR_ACCESS"},
       {"70-tarnoset.rules", "udevadm control --reload", "udevadm trigger"}},
      {true,
       LIBUSB_ERROR_BUSY,
       {"claim", "1209:0001", "1-4.2", "another program", "LIBUSB_ERROR_BUSY"},
       {"close the program"}},
      {false, LIBUSB_ERROR_NO_DEVICE, {"1-4.2", "left the bus"}, {"cable"}},
      {false, LIBUSB_ERROR_IO, {"1-4.2", "LIBUSB_ERROR_IO"}, {"devices"}},
  };
  for (const Case& c : cases) {
    const UsbProblem p = DescribeLibUsbFailure("1-4.2", 0x1209, 0x0001, c.claim, c.code);
    for (const std::string& s : c.inError) EXPECT_NE(p.error.find(s), std::string::npos) << p.error;
    for (const std::string& s : c.inDetail) EXPECT_NE(p.detail.find(s), std::string::npos) << p.detail;
  }
}

}  // namespace
}  // namespace tarnoset
