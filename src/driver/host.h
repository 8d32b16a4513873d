#pragma once
// Hosts Orvask in this process: the kernel, the debug-print collector (when a
// trace file is named), the driver, and the USB bus over one backend. The
// application, orvask-ctl and the tests all start the driver this way.
//
// Order: the collector comes before the driver (its writer finds it at the
// first attempt), the driver before the bus (every device that arrives finds
// it). At the end the driver is unloaded first (its devices removed, its trace
// flushed), then the bus and the backend go, then the kernel. Handles opened
// through io() must be closed before the host goes.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/kernel.h"
#include "usb/backends/backend.h"
#include "usb/bus.h"
#include "usb/kernel_timers.h"

namespace tarnoset::orvask {

struct HostOptions {
  // nullptr: the host's clock.
  kernel::Clock* clock = nullptr;
  // The collector's file; empty: ORVASK_TRACE_FILE, when set.
  std::string traceFile;
  bool echoDebugger = false;
  uint8_t wdmMinor = 0x30;
  // The hardware IDs the second-stage bulk driver serves (beside Orvask, in
  // the same host); empty: that driver is not loaded.
  std::vector<std::string> secondStageIds = {"USB\\VID_1209&PID_0002"};
};

class DriverHost {
 public:
  explicit DriverHost(HostOptions options = {});
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Creates the backend and the bus on it; devices present come up at once.
  // A backend that takes timers first (the in-process one) gets the host's,
  // which run on the kernel's clock; the rest is passed on.
  template <class Backend, class... Args>
  Backend& StartBus(Args&&... args) {
    std::unique_ptr<Backend> backend;
    if constexpr (std::is_constructible_v<Backend, usb::BackendTimers&, Args&&...>) {
      backend = std::make_unique<Backend>(timers(), std::forward<Args>(args)...);
    } else {
      backend = std::make_unique<Backend>(std::forward<Args>(args)...);
    }
    Backend& ref = *backend;
    StartBus(std::unique_ptr<usb::UsbBackend>(std::move(backend)));
    return ref;
  }
  // The same with a backend the caller made (USB/IP, libusb: the caller
  // chooses).
  usb::UsbBackend& StartBus(std::unique_ptr<usb::UsbBackend> backend);
  // Timers on the kernel's clock, for a backend whose answers come late.
  usb::BackendTimers& timers();

  kernel::Kernel& kernel() { return *kernel_; }
  kernel::IoManager& io() { return kernel_->io(); }
  usb::UsbBus* bus() { return bus_.get(); }
  kernel::DriverObject* driver() { return driver_; }
  // DriverEntry's status.
  kernel::NTSTATUS loadStatus() const { return loadStatus_; }
  // The collector's status (STATUS_SUCCESS also when none was asked for).
  kernel::NTSTATUS traceStatus() const { return traceStatus_; }
  // The paths of the present Orvask devices.
  std::vector<std::string> Interfaces();
  // The second-stage bulk driver (nullptr when not loaded) and the paths of
  // its present devices.
  kernel::DriverObject* pipesDriver() { return pipesDriver_; }
  kernel::NTSTATUS pipesLoadStatus() const { return pipesLoadStatus_; }
  std::vector<std::string> SecondStageInterfaces();
  // Unloads the driver now (also done by the destructor).
  void Unload();
  // Unloads the driver, then removes the bus, the backend and the collector;
  // the kernel stays (for a last look at its pool).
  void Shutdown();

 private:
  std::unique_ptr<kernel::Kernel> kernel_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DriverObject* pipesDriver_ = nullptr;
  kernel::NTSTATUS pipesLoadStatus_ = kernel::STATUS_SUCCESS;
  kernel::NTSTATUS loadStatus_ = kernel::STATUS_SUCCESS;
  kernel::NTSTATUS traceStatus_ = kernel::STATUS_SUCCESS;
  std::unique_ptr<usb::KernelTimers> timers_;
  std::unique_ptr<usb::UsbBackend> backend_;
  std::unique_ptr<usb::UsbBus> bus_;
};

}  // namespace tarnoset::orvask
