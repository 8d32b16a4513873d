#pragma once
// What a person can do about a serial port that would not open: the path,
// the system's reason and a next step (on Linux the group that owns the
// device, the udev rule, the program that holds it, a device that is no
// terminal). The advice itself is the system's (platform/serial_device.h).

#include <string>

namespace tarnoset {

// `name` as given to --port; `error` the system's code the port reported
// (errno, GetLastError(); 0 when unknown). One or two sentences, ending without a line break.
std::string DescribePortFailure(const std::string& name, int error);

// The processes that have `path` open, as "PID (name)" joined by ", " (from
// /proc on Linux); "" when none is visible.
std::string ProcessesHolding(const std::string& path);

}  // namespace tarnoset
