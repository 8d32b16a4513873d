#pragma once
// The device-control block of a line setting (Windows only).

#include <windows.h>

#include "platform/serial_device.h"

namespace tarnoset::platform::win32 {

// Binary mode, speed, data bits, stop bits, and even parity with its check
// when `withParity` and the line asks for it; no flow control of either
// kind, DTR and RTS held inactive.
DCB LineDcb(const SerialLine& line, bool withParity);

}  // namespace tarnoset::platform::win32
