#pragma once
// The WinUSB backend: handsets on this machine's own USB on Windows, in
// user space through winusb.sys, as the libusb backend is on Linux.
//
// Devices are found through SetupAPI among the present USB devices (their
// USB device interface), by their IDs and the same filter as libusb's;
// each is opened on its WinUSB device interface (the GUIDs its INF or its
// Microsoft OS descriptors registered, else the USB device interface
// itself). Arrival and removal come from CM_Register_Notification, which
// needs no window (a console program has none), and from a re-scan every
// `rescanMs` in any case (a missed event, or a system without it).
//
// What WinUSB cannot do from user space, and what is done instead:
// - a USB reset of the port (ResetPort): every pipe is aborted and reset
//   (WinUsb_AbortPipe, WinUsb_ResetPipe: halt cleared, data toggle back to
//   DATA0); no reset goes out on the wire.
// - a re-enumeration (CyclePort): the device is let go and taken again as a
//   new one on its port (removal, then arrival); a device that re-enumerates
//   itself, as a DFU device leaving its application mode does, comes back on
//   its own.
// - SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT) sent as
//   control transfers: WinUSB keeps the host's side of these, so they go
//   through its own calls (the configuration it chose,
//   WinUsb_SetCurrentAlternateSetting, WinUsb_ResetPipe).
// - a composite device (WinUSB bound to one of its interfaces) is not
//   looked at: the handset's devices have one interface each.
// A transfer's limit is its pipe's PIPE_TRANSFER_TIMEOUT, set when it
// differs from the pipe's last one (transfers in flight at once on one pipe
// share it). Cancel withdraws the one transfer (CancelIoEx on its
// OVERLAPPED); WinUsb_AbortPipe would end the pipe's other transfers too.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/backends/backend.h"
#include "usb/backends/winusb/winusb_names.h"

namespace tarnoset::usb {

struct WinUsbOptions {
  // The devices to open, by their IDs (nullptr: every one).
  std::function<bool(uint16_t vendorId, uint16_t productId)> accept;
  // Also by where they are, among those `accept` took: the bus id
  // ("1-4.2", DeviceInfo::busId) with their IDs (nullptr: wherever).
  std::function<bool(uint16_t vendorId, uint16_t productId, const std::string& busId)> acceptAt;
  uint32_t rescanMs = 500;
};

// A device the backend would take but could not open, from the last scan.
struct WinUsbOpenFailure {
  std::string busId;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  winusb::OpenStep step = winusb::OpenStep::kOpen;
  uint32_t code = 0;  // GetLastError() of that step (0 for kDriver)
};

class WinUsbBackend final : public UsbBackend {
 public:
  explicit WinUsbBackend(WinUsbOptions options = {});
  // Every device is closed; its transfers end with kNoDevice.
  ~WinUsbBackend() override;
  WinUsbBackend(const WinUsbBackend&) = delete;
  WinUsbBackend& operator=(const WinUsbBackend&) = delete;

  // False when the backend could not start (Error() says why); it then
  // reports no device.
  bool Ok() const { return port_ != nullptr; }
  std::string Error() const;
  // Whether arrival and removal come as events (else by the re-scan only).
  bool Notified() const { return notification_ != nullptr; }
  std::vector<WinUsbOpenFailure> OpenFailures() const;

  void SetListener(BackendListener* listener) override;

  // Blocks until a whole scan has run after this call began (its arrivals
  // and removals reported), or `limitMs` passed. False on the limit.
  bool WaitForScan(uint32_t limitMs);

  class Device;
  // Starts the next scan for what may outlive the backend.
  struct Waker;

 private:
  void Completions();
  void Scan();
  void Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort);
  void Wake();

  const WinUsbOptions options_;
  void* port_ = nullptr;          // the I/O completion port of every device
  void* notification_ = nullptr;  // HCMNOTIFICATION
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool rescan_ = false;
  uint64_t scans_ = 0;
  std::string error_;
  std::vector<WinUsbOpenFailure> openFailures_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by bus id
  std::map<std::string, uint32_t> ports_;
  uint32_t nextPort_ = 1;
  std::mutex listenerMutex_;
  BackendListener* listener_ = nullptr;
  std::shared_ptr<Waker> waker_;  // also the notification's context
  std::thread completions_;
  std::thread scanner_;
};

}  // namespace tarnoset::usb
