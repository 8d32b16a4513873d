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
// The channel is one per driver: the driver is loaded once per process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/trace_format.h"

namespace tarnoset::kernel {
class Kernel;
}

namespace tarnoset::orvask {

void DebugPrintInit(kernel::Kernel& kernel, const char* driverName);
void DebugPrintClose();
// Queues a plain message.
void DebugPrintMsg(const char* text);
// Formats (at most 99 characters, see trace_format.h) and queues.
void DebugPrintV(const char* format, std::span<const TraceArg> args);
template <class... Args>
void DebugPrint(const char* format, const Args&... args) {
  const std::array<TraceArg, sizeof...(Args)> list{TraceArg(args)...};
  DebugPrintV(format, list);
}
// Whether messages are being queued.
bool DebugPrintActive();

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
