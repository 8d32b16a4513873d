#pragma once
// The USB handset served over USB/IP (the server side of the Linux kernel's
// protocol, version 1.1.1; written apart from the client in usb/, with its
// own parsing). The handset's present device is the one exported device,
// bus id "1-N" with N counting every device that came since start: the boot
// ROM, then the second stage under a new id. An import lasts until the
// client drops it or the device leaves the bus (the connection then closes).
//
// Bus model: a full-speed bus (64-byte packets, at most 19 bulk packets per
// 1 ms frame, a control transfer at least one frame) or, with high speed,
// 512-byte packets (13 per 125 us microframe). The minimum time of the
// transfers on it is always counted; with pacing the answers also wait for
// it, after the flash's busy times.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim/usb_handset.h"

namespace tarnoset::sim {

struct UsbIpServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3240;  // 0: any free port
  bool pace = false;
  bool highSpeed = false;
  // When the client drops the import of a device still on the bus, the
  // handset is switched off and on, so that the next run finds the ROM.
  bool rearm = true;
  uint32_t idleExitMs = 0;
};

struct BusTotals {
  uint64_t transfers = 0;
  uint64_t bytesOut = 0;  // host to device, data stages and bulk OUT
  uint64_t bytesIn = 0;
  Nanos busMinimum = 0;  // the bus model's own time for them
  Nanos flashBusy = 0;   // the loader's answers held back by the flash
};

class UsbIpServer {
 public:
  UsbIpServer(UsbHandset& handset, UsbIpServeOptions options);
  ~UsbIpServer();
  UsbIpServer(const UsbIpServer&) = delete;
  UsbIpServer& operator=(const UsbIpServer&) = delete;

  bool Open(std::string& error);
  uint16_t Port() const { return port_; }
  // Serves until `stopFd` is readable (or idle for idleExitMs: returns
  // false with an empty error). Connections run on threads of their own.
  bool Run(int stopFd, std::string& error);

  // Switches the handset off and on now.
  void PowerCycle();
  // Totals since start, and of the last import that ended.
  BusTotals Totals();

  // One line per import that ended (for the emulator's own log).
  std::function<void(const std::string&)> log;

 private:
  class Session;
  uint64_t NowMs() const;
  Nanos NowNs() const;  // the same clock
  // The present device and its bus id; "" when none.
  std::shared_ptr<UsbDeviceModel> Present(std::string& busId, uint32_t& devnum);
  void Serve(int fd);

  UsbHandset& handset_;
  const UsbIpServeOptions options_;
  const std::chrono::steady_clock::time_point start_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::shared_ptr<UsbDeviceModel> current_;
  uint32_t devnum_ = 0;
  bool imported_ = false;
  int sessions_ = 0;
  Nanos busFree_ = 0;
  BusTotals totals_;
  Nanos flashBase_ = 0;
  std::atomic<int64_t> lastActivityMs_{0};
};

}  // namespace tarnoset::sim
