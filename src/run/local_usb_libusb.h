#pragma once
// The texts of the libusb form of this machine's USB.

#include <cstdint>
#include <string>

#include "run/usb_backends.h"

namespace tarnoset {

// The texts for a device on this machine's USB that would not open or be
// claimed: `code` is libusb's error.
UsbProblem DescribeLibUsbFailure(const std::string& busId, uint16_t vendorId, uint16_t productId, bool claim, int code);

}  // namespace tarnoset
