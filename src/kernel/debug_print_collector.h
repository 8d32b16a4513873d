#pragma once
// The debug-print collector "\Device\ZELDebugPrint": a device that receives
// trace records, one write per record, and appends each record's bytes to a
// file. Orvask's trace writer opens it by name; without it the trace is lost.
//
// The host installs it when ORVASK_TRACE_FILE names a file (or a test names
// one), before the driver is loaded, so the driver's first attempt to open
// it succeeds.

#include <string>

#include "kernel/ntstatus.h"

namespace tarnoset::kernel {

class Kernel;

inline constexpr const char* kDebugPrintCollectorName = "\\Device\\ZELDebugPrint";
inline constexpr const char* kTraceFileVariable = "ORVASK_TRACE_FILE";

// Creates the collector device writing to `path` (appending; the file is
// created when missing). Fails when the file cannot be opened or the device
// exists already.
NTSTATUS InstallDebugPrintCollector(Kernel& kernel, const std::string& path);
// Deletes the collector device (when present); the file is closed once no
// one has it open.
void RemoveDebugPrintCollector(Kernel& kernel);
// Installs it when ORVASK_TRACE_FILE is set and not empty; STATUS_SUCCESS
// also when it is not set.
NTSTATUS InstallDebugPrintCollectorFromEnvironment(Kernel& kernel);

}  // namespace tarnoset::kernel
