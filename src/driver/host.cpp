/*
 * Builds the kernel, installs the trace collector and loads the drivers in the constructor, then
 * attaches a bus once StartBus is given a backend. Unload and Shutdown take this down again, and
 * the destructor runs Shutdown before it frees the kernel that everything else works on. Load and
 * trace failures do not throw; they are kept as statuses for the caller to read.
 */
#include "driver/host.h"

#include "driver/bulk_pipes.h"
#include "driver/control_interface.h"
#include "driver/orvask.h"
#include "kernel/debug_print_collector.h"

namespace tarnoset::orvask {

DriverHost::DriverHost(HostOptions options) {
  kernel::KernelOptions kernelOptions;
  kernelOptions.clock = options.clock;
  kernelOptions.echoDebugger = options.echoDebugger;
  kernelOptions.wdmMinor = options.wdmMinor;
  kernel_ = std::make_unique<kernel::Kernel>(kernelOptions);
  traceStatus_ = options.traceFile.empty() ? kernel::InstallDebugPrintCollectorFromEnvironment(*kernel_)
                                           : kernel::InstallDebugPrintCollector(*kernel_, options.traceFile);
  loadStatus_ = kernel_->pnp().LoadDriver(kDriverName, &DriverEntry, kRegistryPath, {kHardwareIdMatch}, &driver_);
  // An empty ID list skips the second driver, leaving pipesDriver_ null and its status at success.
  if (!options.secondStageIds.empty()) {
    pipesLoadStatus_ = kernel_->pnp().LoadDriver(bulkpipes::kDriverName, &bulkpipes::DriverEntry,
                                                 bulkpipes::kRegistryPath, options.secondStageIds, &pipesDriver_);
  }
}

DriverHost::~DriverHost() {
  Shutdown();
  kernel_.reset();
}

void DriverHost::Shutdown() {
  Unload();
  bus_.reset();
  backend_.reset();
  timers_.reset();
  kernel::RemoveDebugPrintCollector(*kernel_);
}

// Each pointer is cleared once its driver is unloaded, so a second call, such as the destructor's
// after an explicit one, does nothing.
void DriverHost::Unload() {
  if (pipesDriver_ != nullptr) {
    kernel_->pnp().UnloadDriver(pipesDriver_);
    pipesDriver_ = nullptr;
  }
  if (driver_ == nullptr) return;
  kernel_->pnp().UnloadDriver(driver_);
  driver_ = nullptr;
}

std::vector<std::string> DriverHost::Interfaces() { return kernel_->io().EnumerateInterfaces(kOrvaskInterfaceClass); }

std::vector<std::string> DriverHost::SecondStageInterfaces() {
  return kernel_->io().EnumerateInterfaces(bulkpipes::kSecondStageInterfaceClass);
}

usb::UsbBackend& DriverHost::StartBus(std::unique_ptr<usb::UsbBackend> backend) {
  backend_ = std::move(backend);
  bus_ = std::make_unique<usb::UsbBus>(*kernel_, *backend_);
  kernel_->pnp().WaitIdle();
  return *backend_;
}

// Created on first use and then shared, so backends without timers never cause them to be made.
usb::BackendTimers& DriverHost::timers() {
  if (!timers_) timers_ = std::make_unique<usb::KernelTimers>(*kernel_);
  return *timers_;
}

}  // namespace tarnoset::orvask
