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
#include <memory>
#include <string>
#include <vector>

#include "driver/host.h"

namespace tarnoset {

inline constexpr uint16_t kUsbIpDefaultPort = 3240;
inline constexpr const char* kLibUsbBackend = "libusb";

// "HOST" or "HOST:PORT" (port 1..65535, default 3240). False for anything else.
bool ParseUsbIpAddress(const std::string& text, std::string* host, uint16_t* port);
// The request's name of a USB/IP server.
std::string UsbIpBackendName(const std::string& host, uint16_t port);

// A device selector: "VID:PID" in hex (the boot ROM's IDs), else a bus id.
bool IsVidPid(const std::string& device);

// Orvask and the second-stage driver over the named backend, its devices
// coming up as they arrive. `device` limits what the backend takes: a bus id
// (USB/IP only), that device and the second stage the handset becomes; on
// this machine's USB only the boot ROM's IDs (1209:0001, or the VID:PID
// given) and the second stage's (1209:0002) are opened. nullptr with `error` set when the
// name is not one of the above or the backend cannot start.
std::shared_ptr<orvask::DriverHost> MakeUsbHost(const std::string& backend, const std::string& device,
                                                std::string* error);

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
// `error` set when the backend could not be asked.
bool ListUsbDevices(const std::string& backend, std::vector<UsbDeviceEntry>* devices, std::string* error);

}  // namespace tarnoset
