#pragma once
// The libusb backend: handsets on this machine's own USB. Arrival and
// removal come from libusb's hotplug events where the platform has them,
// and from a re-scan every `rescanMs` in any case (a missed event, or a
// platform without hotplug). A device is opened when it arrives; a kernel
// driver bound to an interface is detached while we hold it (and given back
// when we let go). Access needs the udev rules of packaging/udev.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "usb/backend.h"

struct libusb_context;

namespace tarnoset::usb {

struct LibUsbOptions {
  // The devices to open, by their IDs (nullptr: every one).
  std::function<bool(uint16_t vendorId, uint16_t productId)> accept;
  uint32_t rescanMs = 500;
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
