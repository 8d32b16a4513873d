#pragma once
// What the WinUSB backend reads from Windows' names of a device, and how it
// names Windows' error codes. Plain text work, kept apart from the system
// calls so that it is tested without a device.

#include <cstdint>
#include <string>
#include <vector>

#include "usb/backends/backend.h"

namespace tarnoset::usb::winusb {

// The IDs in a device instance id ("USB\VID_1209&PID_0001\5&2A3B4C5D&0&2")
// or a device interface path ("\\?\usb#vid_1209&pid_0001#...#{guid}"), in
// any case. False when either is missing or not four hex digits.
bool ParseVidPid(const std::string& id, uint16_t* vendorId, uint16_t* productId);

// A USB location path, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)": the
// root hub's part ("PCIROOT(0)#PCI(1400)#USBROOT(0)") and the port numbers
// from the root hub down (4, 2). False for a path that is not a USB one (a
// device has ACPI forms of its location too).
bool ParseLocationPath(const std::string& path, std::string* rootHub, std::vector<uint32_t>* ports);

// The bus id as libusb gives it on Linux, "bus-port.port" ("2-4.2"): the
// bus is the 1-based place of `rootHub` among `rootHubs` in sorted order
// (every root hub of this machine, so the numbers stay while the machine's
// controllers do). A root hub not among them counts after them all.
std::string BusId(const std::string& rootHub, const std::vector<std::string>& rootHubs,
                  const std::vector<uint32_t>& ports);

// Windows' name of an error code ("ERROR_ACCESS_DENIED"), else "error N".
std::string ErrorName(uint32_t code);

// How a transfer ended, from the error WinUSB gave it (0: none).
TransferStatus StatusOfError(uint32_t code);

// Where opening a device of the handset stopped.
enum class OpenStep {
  kDriver,      // WinUSB is not the device's driver (or offers no interface)
  kOpen,        // CreateFileW on its interface
  kInitialize,  // WinUsb_Initialize
};

// What a person can do about it.
enum class FailureKind {
  kNoDriver,  // install WinUSB for the device
  kBusy,      // another program has it open (WinUSB opens a device once)
  kGone,      // it left the bus
  kOther,
};
FailureKind KindOf(OpenStep step, uint32_t code);

}  // namespace tarnoset::usb::winusb
