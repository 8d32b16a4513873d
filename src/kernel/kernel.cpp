/*
 * Builds the kernel's services in dependency order and takes them down so that none outlives what
 * it uses. The other members keep driver objects, look up named devices and collect debugger text,
 * each under its own mutex. The free functions answer version and time queries, and DbgPrint
 * formats its text before handing it to DebuggerWrite.
 */
#include "kernel/kernel.h"

#include <cstdarg>
#include <cstdio>

#include "common/format.h"

namespace tarnoset::kernel {

namespace {
constexpr size_t kDebuggerKeep = 1u << 20;
}

Kernel::Kernel(KernelOptions options) : options_(options) {
  if (options_.clock == nullptr) {
    ownClock_ = std::make_unique<SystemClock>();
    clock_ = ownClock_.get();
  } else {
    clock_ = options_.clock;
  }
  dispatcher_ = std::make_unique<Dispatcher>(*clock_);
  interfaces_ = std::make_unique<InterfaceRegistry>();
  io_ = std::make_unique<IoManager>(*this);
  // Comes last because the PnP manager starts its worker thread in its constructor, and queued
  // work uses the other services.
  pnp_ = std::make_unique<PnpManager>(*this);
}

Kernel::~Kernel() {
  // Goes first: its destructor finishes the queued work and joins the worker, and that work still
  // needs the drivers and the dispatcher.
  pnp_.reset();
  io_.reset();
  interfaces_.reset();
  {
    std::lock_guard lock(driversMutex_);
    drivers_.clear();
  }
  dispatcher_.reset();
}

DriverObject* Kernel::CreateDriverObject(std::string_view name) {
  std::lock_guard lock(driversMutex_);
  drivers_.push_back(std::make_unique<DriverObject>(*this, std::string(name)));
  // The vector holds pointers, so the address stays valid as more drivers are added.
  return drivers_.back().get();
}

std::shared_ptr<DeviceObject> Kernel::FindNamedDevice(std::string_view name) {
  std::lock_guard lock(stackMutex_);
  // The map orders its keys by exact case, so a lookup that ignores case has to scan. The result
  // is nullptr if the device has already died. The caller must not hold stackMutex, which is not
  // recursive.
  for (auto& [key, device] : names_) {
    if (EqualsNoCase(key, name)) return device.lock();
  }
  return nullptr;
}

void Kernel::DebuggerWrite(std::string_view text) {
  if (options_.echoDebugger) std::fwrite(text.data(), 1, text.size(), stderr);
  std::lock_guard lock(debuggerMutex_);
  debugger_.append(text);
  // Trimming waits until the text passes 2 MiB and then keeps the last 1 MiB, so that a full log
  // does not shift its contents on every write.
  if (debugger_.size() > 2 * kDebuggerKeep) debugger_.erase(0, debugger_.size() - kDebuggerKeep);
}

std::string Kernel::DebuggerOutput() {
  std::lock_guard lock(debuggerMutex_);
  return debugger_;
}

void Kernel::ClearDebuggerOutput() {
  std::lock_guard lock(debuggerMutex_);
  debugger_.clear();
}

void DbgPrint(Kernel& kernel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  kernel.DebuggerWrite(text);
}

bool IoIsWdmVersionAvailable(Kernel& kernel, uint8_t major, uint8_t minor) {
  const auto& o = kernel.options();
  // With the default 1.0x30, a query for 1.0x20 is true, while 1.0x31 and 2.0 are false.
  return o.wdmMajor > major || (o.wdmMajor == major && o.wdmMinor >= minor);
}

int64_t KeQuerySystemTime(Kernel& kernel) { return kernel.clock().SystemTime(); }

TimeFields RtlTimeToTimeFields(int64_t time) {
  // Times before 1601 are clamped to its first instant, which keeps the divisions and remainders
  // below non-negative.
  if (time < 0) time = 0;
  TimeFields fields;
  const int64_t totalMs = time / 10000;
  int64_t days = totalMs / 86400000;
  int64_t msOfDay = totalMs % 86400000;
  fields.Hour = static_cast<int16_t>(msOfDay / 3600000);
  fields.Minute = static_cast<int16_t>(msOfDay / 60000 % 60);
  fields.Second = static_cast<int16_t>(msOfDay / 1000 % 60);
  fields.Milliseconds = static_cast<int16_t>(msOfDay % 1000);
  // 1601-01-01 was a Monday.
  fields.Weekday = static_cast<int16_t>((days + 1) % 7);
  // Civil date from days since 1601-01-01 (a 400-year cycle start).
  int64_t year = 1601 + 400 * (days / 146097);
  // 146097 days make 400 years, so the year loop runs fewer than 400 times.
  days %= 146097;
  auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  for (;;) {
    const int64_t length = leap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // Day 60 of 1601, counted from 0, loses 31 for January and 28 for February; the 1 left over
  // gives March 2.
  for (; month < 12; ++month) {
    const int length = kMonthDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  fields.Year = static_cast<int16_t>(year);
  fields.Month = static_cast<int16_t>(month + 1);
  fields.Day = static_cast<int16_t>(days + 1);
  return fields;
}

}  // namespace tarnoset::kernel
