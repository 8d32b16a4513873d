#pragma once
// The USB backends a run can take, as front ends name them in a request:
//
//   "usbip:HOST:PORT"  the devices of a USB/IP server (handset-sim usbip, or
//                      a real handset exported by another machine's usbipd)
//   "libusb"           the handsets on this machine's own USB
//
// and the drivers' host over one of them. The caller chooses; nothing here
// is process-wide.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/host.h"
#include "usb/backends/usbip/usbip_backend.h"

namespace tarnoset {

inline constexpr uint16_t kUsbIpDefaultPort = 3240;
inline constexpr const char* kLibUsbBackend = "libusb";

// "HOST" or "HOST:PORT" (port 1..65535, default 3240). False for anything else.
bool ParseUsbIpAddress(const std::string& text, std::string* host, uint16_t* port);
// The request's name of a USB/IP server.
std::string UsbIpBackendName(const std::string& host, uint16_t port);

// A device selector: "VID:PID" in hex (the boot ROM's IDs), else a bus id.
bool IsVidPid(const std::string& device);

// How a run tells its handset's second stage from another's.
enum class StagePairing {
  // The run is alone on its backend: the second stage that comes is its own.
  kAny,
  // Several runs share the backend (one USB/IP server, this machine's USB):
  // only the second stage on the DFU device's own port is the run's. A
  // stock usbipd names a device by its port path, and the handset comes
  // back on the same port; libusb gives the port path itself.
  kSamePort,
};

// What a run's backend takes: the device `busId` names (every one when
// empty) and the second stage `pairing` allows.
usb::UsbIpOptions UsbIpFilter(const std::string& host, uint16_t port, const std::string& busId, StagePairing pairing);
// What the backend on this machine's USB opens (see local_usb.h).
struct LocalUsbOptions {
  // The devices to open, by their IDs (nullptr: every one).
  std::function<bool(uint16_t vendorId, uint16_t productId)> accept;
  // Also by where they are, among those `accept` took: the port path
  // (DeviceInfo::busId) with their IDs (nullptr: wherever they are).
  std::function<bool(uint16_t vendorId, uint16_t productId, const std::string& portPath)> acceptAt;
};
// The same as UsbIpFilter on this machine's USB: `device` is a VID:PID (the
// boot ROM's IDs), a port path, or "".
LocalUsbOptions LocalUsbFilter(const std::string& device, StagePairing pairing);

// Orvask and the second-stage driver over the named backend, its devices
// coming up as they arrive. `device` limits what the backend takes: a bus id
// (on this machine's USB the bus-port path, "1-4.2"), that device and the
// second stage the handset becomes (per `pairing`); on this machine's USB
// only the boot ROM's IDs (1209:0001, or the VID:PID given) and the second
// stage's (1209:0002) are opened. nullptr with `error` set when the name is
// not one of the above, the backend cannot start, or kSamePort comes
// without a bus id.
// `deviceProblem` (when given) is set to a check that tells while the run
// waits whether a handset's device came but cannot be used, with what to
// try (see UsbLoader::SetDeviceProblem): on this machine's USB one that
// would not open or be claimed, on a USB/IP server one whose import the
// server keeps refusing or does not answer.
std::shared_ptr<orvask::DriverHost> MakeUsbHost(const std::string& backend, const std::string& device,
                                                std::string* error, StagePairing pairing = StagePairing::kAny,
                                                std::function<bool(std::string*)>* deviceProblem = nullptr);

// Why a USB run cannot begin, for a person: `error` what failed, on what and
// why (the system's reason); `detail` what to try.
struct UsbProblem {
  std::string error;
  std::string detail;
};

// Looks before a run whether the named backend can be reached and, on this
// machine's USB, whether the handset's devices there open (permission, a
// program holding them), and whether a bus id given is there. True when
// nothing stands in the way (a handset not yet switched on does not).
bool CheckUsbTarget(const std::string& backend, const std::string& device, UsbProblem* problem,
                    StagePairing pairing = StagePairing::kAny);

// The texts for a USB/IP server that could not be listed (`why`: the
// client's reason, with the system's).
UsbProblem DescribeUsbIpFailure(const std::string& host, uint16_t port, const std::string& why);

// Whether this machine has a USB subsystem libusb can use (/sys/bus/usb or
// /dev/bus/usb below `root`). Without one --usb can never see a handset.
bool UsbSubsystemPresent(const std::string& root = "");
// What to say then.
UsbProblem NoUsbSubsystem();

// The texts for a USB/IP server that lists the handset but refuses its
// import or does not answer it (`why`: the client's reason).
UsbProblem DescribeUsbIpImportFailure(const std::string& host, uint16_t port, const std::string& why);

// One device as a list shows it.
struct UsbDeviceEntry {
  std::string busId;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  // "dfu" (a boot ROM: an interface of class 0xFE/0x01), "second-stage"
  // (one vendor interface, the second stage's IDs) or "other".
  std::string kind;
};

// The devices the named backend sees now (on this machine's USB only the
// handset's IDs, 1209:0001 and 1209:0002, are looked at). False with
// `error` set when the backend could not be asked. On this machine's USB a
// handset's device that would not open is not listed; `unopened` (when
// given) then says which and what to do, else its error stays empty.
bool ListUsbDevices(const std::string& backend, std::vector<UsbDeviceEntry>* devices, std::string* error,
                    UsbProblem* unopened = nullptr);

}  // namespace tarnoset
