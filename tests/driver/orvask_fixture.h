#pragma once
// Orvask hosted over the in-process backend with one DFU device model, on a
// manual clock, tracing into a temporary file.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/control_interface.h"
#include "driver/host.h"
#include "driver/orvask.h"
#include "driver/trace.h"
#include "kernel/kernel.h"
#include "sim/dfu/dfu_device.h"
#include "support/temp_dir.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset::orvask::test {

struct Reply {
  kernel::NTSTATUS status = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> out;
};

class OrvaskTest : public ::testing::Test {
 protected:
  explicit OrvaskTest(uint8_t wdmMinor = 0x30) : host_(Options(wdmMinor)) {}
  void SetUp() override;
  void TearDown() override;

  HostOptions Options(uint8_t wdmMinor);
  // Plugs a DFU device (and waits for it to start); returns its port.
  uint32_t Plug(sim::DfuDeviceOptions options = {}, usb::PortOptions port = {});
  // The driver's device on the plugged device, and its extension.
  DeviceObject* Fdo();
  DfuDeviceExtension* Ext() { return Extension(Fdo()); }

  kernel::FileHandle Open();
  Reply Ioctl(kernel::FileHandle& handle, uint32_t code, std::vector<uint8_t> in, size_t outLength);
  // The device's configuration descriptor, as IOCTL_GET_CONFIGURATION_DESCRIPTORS gives it.
  std::vector<uint8_t> Config() const { return device->ConfigurationDescriptor(); }

  // Unloads the driver (its trace is then complete) and reads the trace.
  std::vector<std::string> FinishAndReadTrace();
  bool TraceHas(const std::vector<std::string>& lines, const std::string& line);
  std::string Debugger() { return kernel().DebuggerOutput(); }
  kernel::Kernel& kernel() { return host_.kernel(); }
  kernel::DeviceObject* Pdo() { return host_.bus()->PhysicalDevice(port); }
  // Blocks until `count` threads wait with a time limit (a request in
  // UsbSubmitSync, the trace writer...).
  void WaitForTimedWaiters(size_t count) { kernel().dispatcher().WaitForBlockedTimedWaiters(count); }
  // Blocks until the device model has received `count` requests in all.
  void WaitForDeviceRequests(uint64_t count);

  tarnoset::test::TempDir dir;
  kernel::ManualClock clock;
  DriverHost host_;
  // Kept past the unload: its trace channel lives as long as the driver object.
  kernel::DriverObject* driver_ = nullptr;
  usb::InProcessBackend* backend = nullptr;
  std::shared_ptr<sim::DfuDevice> device;
  uint32_t port = 0;
  bool finished = false;
};

// The last DFU request a model received, and how many.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace tarnoset::orvask::test
