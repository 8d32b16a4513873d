#pragma once
// The driver's debug trace channel. Messages are queued by any thread and
// written by one system thread of the driver to the debug-print collector
// "\Device\ZELDebugPrint", one write per record, so that tracing never blocks
// a request. Without a collector the trace is lost: the writer tries to open
// it 15 times, 20 seconds apart, and then ends by itself.
//
// A record's payload, as the collector receives it:
//   16 bytes   the system time when queued, eight little-endian 16-bit fields
//              (year, month, day, hour, minute, second, milliseconds, weekday), UTC
//   name       the driver name given at start, with its NUL
//   message    the text, with its NUL
//
// The channel is one per loaded driver, not per process: each kernel that
// loads Orvask (each DriverHost) has its own channel, writer thread and
// collector, and they start and stop in any order. The driver keeps its
// channel in its driver object's extension (TraceOf); code that runs on the
// driver's behalf (dispatch and completion routines, system threads) reaches
// it from the driver or device object it was given.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/trace_format.h"
#include "kernel/device.h"
#include "kernel/dispatcher.h"
#include "kernel/list.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace tarnoset::kernel {
class Kernel;
}

namespace tarnoset::orvask {

// The most records the queue holds. Without a collector (its usual state) the
// writer keeps trying for 300 s before it gives up, and a busy driver queues
// thousands of records a second: past this the oldest go, and the collector
// is told how many (about 600 KB of records at most).
inline constexpr size_t kMaxQueuedTraceRecords = 4096;

// The channel's state; its fields belong to the DebugPrint functions.
struct TraceChannel : kernel::DriverObjectExtension {
  kernel::Kernel* kernel = nullptr;
  kernel::PoolBytes name;
  size_t nameLength = 0;  // with the NUL
  std::atomic<bool> active{false};
  std::atomic<bool> exit{false};
  kernel::SpinLock lock;
  kernel::ListEntry queue;
  size_t queued = 0;     // records in the queue (under the lock)
  uint32_t dropped = 0;  // oldest records let go since the last drain (under the lock)
  kernel::Event wake;
  kernel::Event ended;
  kernel::ThreadReference thread;
};

void DebugPrintInit(TraceChannel& channel, kernel::Kernel& kernel, const char* driverName);
void DebugPrintClose(TraceChannel& channel);
// Queues a plain message.
void DebugPrintMsg(TraceChannel& channel, const char* text);
// Formats (at most 99 characters, see trace_format.h) and queues.
void DebugPrintV(TraceChannel& channel, const char* format, std::span<const TraceArg> args);
template <class... Args>
void DebugPrint(TraceChannel& channel, const char* format, const Args&... args) {
  const std::array<TraceArg, sizeof...(Args)> list{TraceArg(args)...};
  DebugPrintV(channel, format, list);
}
// Whether messages are being queued.
bool DebugPrintActive(const TraceChannel& channel);

// The channel of a driver whose DriverEntry made one with
// CreateDriverTrace; for a device, its driver's.
TraceChannel& CreateDriverTrace(kernel::DriverObject* driver);
TraceChannel& TraceOf(kernel::DriverObject* driver);
inline TraceChannel& TraceOf(kernel::DeviceObject* device) { return TraceOf(device->DriverObject()); }

// One record read back from a collector's file.
struct TraceRecord {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0, weekday = 0;
  std::string driverName;
  std::string message;
};

// Splits a collector's bytes into records. A last record cut short is
// dropped and counted in `truncated` (when given).
std::vector<TraceRecord> ParseTraceRecords(std::span<const uint8_t> bytes, size_t* truncated = nullptr);
// "2024-01-01 00:00:00.000 Usb checked: message"
std::string FormatTraceRecord(const TraceRecord& record);

}  // namespace tarnoset::orvask
