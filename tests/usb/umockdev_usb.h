#pragma once
// This machine's USB as libusb sees it, with the emulator's USB handsets
// plugged in: a umockdev testbed holds each present device's sysfs entry
// and device node, and the usbfs ioctls on the node (capabilities,
// claim/release, submit/reap/discard of URBs, reset) are answered here from
// the handset's device model, the way the kernel's usbfs answers them for a
// real device. A program started with Environment() (umockdev's preload
// library and the testbed's folder) sees the handsets on bus 1.
//
// A handset's device changes by itself (the boot ROM leaves the bus after
// 'J', the second stage comes later): each change is a removal ("remove"
// uevent, the sysfs entry and node gone, URBs in flight end with
// -ESHUTDOWN as on a disconnect) and an addition under a new device number
// on the same port path, as the kernel re-enumerates a device. So does a
// USBDEVFS_RESET after which the device's descriptors differ (a DFU device
// that entered DFU mode); that reset fails with ENODEV, as the kernel's.
//
// umockdev backs a device node with a pty, which poll() always reports
// writable: libusb's event thread keeps asking USBDEVFS_REAPURBNDELAY while
// a handle is open, paced by each request's round trip to the testbed's
// worker; a URB's end is found on the next of those reaps.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb_handset.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace tarnoset::test {

class UmockdevUsb {
 public:
  UmockdevUsb();
  // Every device goes; the testbed's folder is removed.
  ~UmockdevUsb();
  UmockdevUsb(const UmockdevUsb&) = delete;
  UmockdevUsb& operator=(const UmockdevUsb&) = delete;

  // Puts `handset` on the port `portPath` of bus 1 ("1-1", "1-2"; a hub's
  // port as "1-4.2" needs the hub, which is not modelled) and switches it
  // on. The handset must outlive the port (Unplug or the destructor).
  void Plug(const std::string& portPath, sim::UsbHandset& handset);
  // Pulls the cable out: the present device goes at once.
  void Unplug(const std::string& portPath);
  // Another program holds the interfaces of the devices on the port from
  // now on: claiming one fails with EBUSY.
  void HoldInterfaces(const std::string& portPath);

  // "NAME=value" entries for a program that is to see the bus.
  std::vector<std::string> Environment() const;
  // The preload list (umockdev's library; ASan's runtime first in an ASan
  // build, as its runtime must come first).
  static std::string Preload();

  // Starts this program again under the preload library unless it runs
  // there already (umockdev's own uevents and sysfs need it in the process
  // that holds the testbed). Returns only when it runs there, or when it
  // could not start again (then the testbed cannot send uevents).
  static void RunUnderPreload(char** argv);

  // The bus's time (the handsets' clock).
  uint64_t NowMs() const;
  // Devices added to the testbed so far (every enumeration counts).
  uint32_t Enumerations() const;
  // Waits until `count` devices have been added or `limitMs` passed (the
  // bus's watcher re-enumerates a reset device on its own thread); what
  // Enumerations() says then.
  uint32_t WaitForEnumerations(uint32_t count, uint32_t limitMs);
  // ioctl requests no handler here knows (each is answered ENOTTY).
  std::vector<unsigned long> UnknownRequests() const;

  class Device;

 private:
  struct Port {
    sim::UsbHandset* handset = nullptr;
    std::shared_ptr<sim::UsbDeviceModel> model;
    std::shared_ptr<Device> device;
    bool held = false;
  };

  void Watch();
  // Brings the port's testbed entry in line with the handset's present device.
  void Update(const std::string& portPath, Port& port);
  void Remove(Port& port);
  void Add(const std::string& portPath, Port& port);

  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Port> ports_;
  // Devices that left the bus: their nodes' handlers stay attached, since a
  // program may still hold the node open and keep asking.
  std::vector<std::shared_ptr<Device>> gone_;
  uint32_t nextDevnum_ = 2;  // 1 is the root hub
  std::atomic<uint32_t> enumerations_{0};
  std::thread watcher_;
};

}  // namespace tarnoset::test
