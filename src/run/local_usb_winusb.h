#pragma once
// The texts of the WinUSB form of this machine's USB.

#include <cstdint>
#include <string>

#include "run/usb_backends.h"
#include "usb/backends/winusb/winusb_names.h"

namespace tarnoset {

// The texts for a device on this machine's USB that would not open: `step`
// where it stopped, `code` the system's error there.
UsbProblem DescribeWinUsbFailure(const std::string& busId, uint16_t vendorId, uint16_t productId,
                                 usb::winusb::OpenStep step, uint32_t code);

}  // namespace tarnoset
