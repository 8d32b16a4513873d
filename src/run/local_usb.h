#pragma once
// This machine's own USB, through the system's USB stack: libusb on Linux,
// WinUSB on Windows (the build takes one form). The rest of run/ knows it
// only through this: the backend made from the handset's device filter,
// its scan, and why a handset's device there would not open.

#include <cstdint>
#include <memory>
#include <string>

#include "run/usb_backends.h"
#include "usb/backends/backend.h"

namespace tarnoset {

class LocalUsbBackend : public usb::UsbBackend {
 public:
  // Blocks until a whole scan of the bus has run after this call began (its
  // arrivals and removals reported), or `limitMs` passed. False on the
  // limit.
  virtual bool WaitForScan(uint32_t limitMs) = 0;
  // The texts for the first of the handset's devices the last scan could
  // not open or claim; false when it opened them all.
  virtual bool FirstOpenFailure(UsbProblem* problem) const = 0;
};

// The backend over this machine's USB, taking what `options` accepts.
// nullptr with `error` set (what could not start, and why) when the
// system's USB stack cannot be used.
std::unique_ptr<LocalUsbBackend> MakeLocalUsbBackend(const LocalUsbOptions& options, std::string* error);

// Whether this machine has a USB stack a handset can appear on; `problem`
// (when given) says otherwise what to do.
bool LocalUsbPresent(UsbProblem* problem);

}  // namespace tarnoset
