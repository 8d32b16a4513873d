#pragma once
// The kernel that Orvask and the USB bus driver run on, hosted in the
// application's process: clock and dispatcher, pool, driver objects and the
// device namespace, device interfaces, the I/O manager for user code, the
// Plug and Play manager, the kernel debugger's output.
//
// Objects made by a kernel (events, requests, devices) must not outlive it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.h"
#include "kernel/device.h"
#include "kernel/dispatcher.h"
#include "kernel/interfaces.h"
#include "kernel/io_manager.h"
#include "kernel/ntstatus.h"
#include "kernel/pnp_manager.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace tarnoset::kernel {

struct KernelOptions {
  // nullptr: the host's steady clock and real time.
  Clock* clock = nullptr;
  // The WDM version that IoIsWdmVersionAvailable reports.
  uint8_t wdmMajor = 1;
  uint8_t wdmMinor = 0x30;
  // Also write the kernel debugger's output to standard error.
  bool echoDebugger = false;
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  Clock& clock() const { return *clock_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  Pool& pool() { return pool_; }
  InterfaceRegistry& interfaces() { return *interfaces_; }
  IoManager& io() { return *io_; }
  PnpManager& pnp() { return *pnp_; }
  const KernelOptions& options() const { return options_; }

  // A driver object owned by the kernel for its lifetime.
  DriverObject* CreateDriverObject(std::string_view name);

  // The named device ("\Device\...", case-insensitive), if it exists.
  std::shared_ptr<DeviceObject> FindNamedDevice(std::string_view name);

  // The kernel debugger's output since the last clear (the most recent
  // megabyte).
  void DebuggerWrite(std::string_view text);
  std::string DebuggerOutput();
  void ClearDebuggerOutput();

  // Test hook: the next PsCreateSystemThread fails.
  void FailNextThreadCreation() { failThread_ = true; }
  bool TakeThreadCreationFailure() { return failThread_.exchange(false); }

  // Guards every device stack (attach, detach, the names).
  std::mutex& stackMutex() { return stackMutex_; }

 private:
  friend NTSTATUS IoCreateDevice(DriverObject*, std::unique_ptr<DeviceExtension>, std::string_view, uint32_t, uint32_t,
                                 bool, DeviceObject**);
  friend void IoDeleteDevice(DeviceObject*);

  KernelOptions options_;
  std::unique_ptr<Clock> ownClock_;
  Clock* clock_;
  Pool pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex stackMutex_;
  std::map<std::string, std::weak_ptr<DeviceObject>> names_;
  std::mutex driversMutex_;
  std::vector<std::unique_ptr<DriverObject>> drivers_;
  std::mutex debuggerMutex_;
  std::string debugger_;
  std::atomic<bool> failThread_{false};
  std::unique_ptr<InterfaceRegistry> interfaces_;
  std::unique_ptr<IoManager> io_;
  std::unique_ptr<PnpManager> pnp_;
};

// DbgPrint: printf-style text to the kernel debugger.
void DbgPrint(Kernel& kernel, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool IoIsWdmVersionAvailable(Kernel& kernel, uint8_t major, uint8_t minor);

// KeQuerySystemTime: 100 ns units since 1601-01-01 UTC.
int64_t KeQuerySystemTime(Kernel& kernel);

struct TimeFields {
  int16_t Year = 0;
  int16_t Month = 0;
  int16_t Day = 0;
  int16_t Hour = 0;
  int16_t Minute = 0;
  int16_t Second = 0;
  int16_t Milliseconds = 0;
  int16_t Weekday = 0;  // 0 Sunday
};
// RtlTimeToTimeFields.
TimeFields RtlTimeToTimeFields(int64_t time);

}  // namespace tarnoset::kernel
