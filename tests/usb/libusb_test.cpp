// The libusb backend as far as it runs without a handset on this machine:
// it starts (or says why not), scans and finds none of the handset's
// devices, and goes without hanging. Transfers, hotplug arrival and kernel
// driver detach need a device and are not covered here (libusb_run_test.cpp
// runs whole runs through libusb on an emulated USB).

#include "usb/libusb_backend.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnoset::usb {
namespace {

class Counting final : public BackendListener {
 public:
  void OnArrival(std::shared_ptr<BackendDevice>) override { ++arrivals; }
  void OnRemoval(uint32_t) override { ++removals; }
  std::atomic<int> arrivals{0};
  std::atomic<int> removals{0};
};

TEST(LibUsb, ScansWithoutFindingADeviceNobodyHas) {
  LibUsbOptions options;
  // An ID from the test range of the vendor that no product uses.
  options.accept = [](uint16_t vid, uint16_t pid) { return vid == 0x1209 && pid == 0xFFFE; };
  options.rescanMs = 50;
  Counting listener;
  {
    LibUsbBackend backend(options);
    if (!backend.Ok()) {
      EXPECT_FALSE(backend.Error().empty()) << "libusb did not start and gave no reason";
      backend.SetListener(&listener);
      EXPECT_FALSE(backend.WaitForScan(100));
    } else {
      backend.SetListener(&listener);
      EXPECT_TRUE(backend.WaitForScan(5000)) << "no scan ran";
      EXPECT_TRUE(backend.WaitForScan(5000)) << "the scan does not repeat";
      backend.SetListener(nullptr);
    }
  }
  EXPECT_EQ(listener.arrivals, 0);
  EXPECT_EQ(listener.removals, 0);
}

TEST(LibUsb, SeveralBackendsSideBySide) {
  LibUsbOptions options;
  options.accept = [](uint16_t, uint16_t) { return false; };
  LibUsbBackend first(options);
  LibUsbBackend second(options);
  EXPECT_EQ(first.Ok(), second.Ok());
  if (first.Ok()) {
    EXPECT_TRUE(first.WaitForScan(5000));
    EXPECT_TRUE(second.WaitForScan(5000));
  }
}

}  // namespace
}  // namespace tarnoset::usb
