#pragma once
// The libusb backend: handsets on this machine's own USB. Arrival and
// removal come from libusb's hotplug events where the platform has them,
// and from a re-scan every `rescanMs` in any case (a missed event, or a
// platform without hotplug). A device is opened when it arrives; a kernel
// driver bound to an interface is detached while we hold it (and given back
// when we let go); one whose interface another program holds is not taken
// (OpenFailures names it after every scan). Access needs the udev rules of
// packaging/udev.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/backend.h"

struct libusb_context;

namespace tarnoset::usb {

struct LibUsbOptions {
  // The devices to open, by their IDs (nullptr: every one).
  std::function<bool(uint16_t vendorId, uint16_t productId)> accept;
  // Also by where they are, among those `accept` took: the bus-port path
  // ("1-4.2": bus 1, hub port 4, its port 2; DeviceInfo::busId) with their
  // IDs (nullptr: wherever they are).
  std::function<bool(uint16_t vendorId, uint16_t productId, const std::string& portPath)> acceptAt;
  uint32_t rescanMs = 500;
};

// A device the backend would take but could not open or claim, from the
// last scan.
struct LibUsbOpenFailure {
  std::string busId;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool claim = false;  // the open worked, claiming an interface did not
  int code = 0;        // libusb's error (LIBUSB_ERROR_ACCESS, _BUSY, ...)
};

class LibUsbBackend final : public UsbBackend {
 public:
  explicit LibUsbBackend(LibUsbOptions options = {});
  // Every device is closed; its transfers end with kNoDevice.
  ~LibUsbBackend() override;
  LibUsbBackend(const LibUsbBackend&) = delete;
  LibUsbBackend& operator=(const LibUsbBackend&) = delete;

  // False when libusb could not start (Error() says why); the backend then
  // reports no device.
  bool Ok() const { return context_ != nullptr; }
  std::string Error() const;
  bool Hotplug() const { return hotplug_; }
  // The devices of the last scan that could not be opened or claimed.
  std::vector<LibUsbOpenFailure> OpenFailures() const;

  void SetListener(BackendListener* listener) override;

  // Blocks until a whole scan has run after this call began (its arrivals
  // and removals reported), or `limitMs` passed. False on the limit.
  bool WaitForScan(uint32_t limitMs);

  class Device;

 private:
  void Events();
  void Scan();
  void Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort);

  const LibUsbOptions options_;
  libusb_context* context_ = nullptr;
  bool hotplug_ = false;
  int hotplugHandle_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool rescan_ = false;
  uint64_t scans_ = 0;
  std::string error_;
  std::vector<LibUsbOpenFailure> openFailures_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by port path
  std::map<std::string, uint32_t> ports_;
  uint32_t nextPort_ = 1;
  std::mutex listenerMutex_;
  BackendListener* listener_ = nullptr;
  std::unique_ptr<std::function<void()>> wake_;
  bool eventsStop_ = false;
  std::thread events_;
  std::thread scanner_;
};

}  // namespace tarnoset::usb
