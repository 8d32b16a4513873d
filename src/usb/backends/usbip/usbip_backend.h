#pragma once
// The USB/IP client backend: devices exported by a USB/IP server (the
// kernel's usbipd exporting a real handset, or handset-sim usbip) seen as
// devices of this process. A watcher lists the server every few hundred ms
// and imports each device it accepts over a connection of its own; a device
// whose connection ends (the handset left the bus, the server went) is
// reported gone, and one that appears under a new bus id arrives.
//
// Transfers are CMD_SUBMIT; a time limit or Cancel sends CMD_UNLINK and the
// transfer ends when the server confirms it, or after a limit of its own
// (a later answer is then read and dropped). A server that answers garbage
// loses the connection: its transfers end with kFailed, the device goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_signal.h"
#include "platform/waits.h"
#include "usb/backends/backend.h"
#include "usb/backends/usbip/usbip_wire.h"

namespace tarnoset::usb {

struct UsbIpOptions {
  std::string host = "127.0.0.1";
  uint16_t port = usbip::kDefaultPort;
  // Between two lists of the server.
  uint32_t relistMs = 300;
  // While every device the server lists is imported and nothing changes,
  // the wait between lists doubles up to this (each list is a connection
  // of its own); a device that goes brings it back to relistMs.
  uint32_t quietRelistMs = 2400;
  // Connecting, and each reply of the list and the import.
  uint32_t ioLimitMs = 5000;
  // After a CMD_UNLINK: how long the server has to confirm it.
  uint32_t unlinkLimitMs = 1000;
  // The exported devices to import (nullptr: every one).
  std::function<bool(const usbip::ExportedDevice&)> accept;
};

class UsbIpBackend final : public UsbBackend {
 public:
  explicit UsbIpBackend(UsbIpOptions options);
  // Stops the watcher; every imported device's transfers end with
  // kNoDevice and its connection closes. No report follows.
  ~UsbIpBackend() override;
  UsbIpBackend(const UsbIpBackend&) = delete;
  UsbIpBackend& operator=(const UsbIpBackend&) = delete;

  // Reports the devices imported so far at once, later ones as they come.
  void SetListener(BackendListener* listener) override;

  // The last failure of a list or an import, empty when the last one worked.
  std::string LastError() const;

  // True when every round for at least `forMs` failed to import a device the
  // server lists (it refused, or did not answer within ioLimitMs), with
  // the last failure in `why`: waiting will not bring that device.
  bool ImportFailing(uint32_t forMs, std::string* why) const;

  // One list of the server (for tools that only show it).
  static bool List(const std::string& host, uint16_t port, uint32_t limitMs,
                   std::vector<usbip::ExportedDevice>& devices, std::string& error);

  class Connection;
  class Device;

 private:
  static bool List(const std::string& host, uint16_t port, uint32_t limitMs, platform::Waitable stop,
                   std::vector<usbip::ExportedDevice>& devices, std::string& error);
  void Watch();
  // One list and the imports it calls for. True when it was quiet: the
  // list came, every device it accepts was imported already, and one is.
  bool Round();
  void Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort);

  const UsbIpOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // An imported device went: the next list comes relistMs after it.
  bool deviceWent_ = false;
  std::string lastError_;
  // The last round's import failure ("" none) and since when they fail.
  std::string importError_;
  std::chrono::steady_clock::time_point importFailingSince_;
  // Requested by the destructor: ends a connect, list or import under way.
  platform::StopSignal stop_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by bus id
  std::vector<std::shared_ptr<Device>> retired_;
  std::map<std::string, uint32_t> ports_;  // bus id -> port, kept
  uint32_t nextPort_ = 1;
  std::mutex listenerMutex_;
  BackendListener* listener_ = nullptr;
  std::thread watcher_;
};

}  // namespace tarnoset::usb
