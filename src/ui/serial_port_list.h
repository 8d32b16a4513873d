#pragma once
// The serial ports the window offers: every port the system knows of that
// opens for reading and writing now, sorted as text. On Linux a tty that has
// a device behind it (/sys/class/tty/*/device), by its device path; on
// Windows "COMn" from the registry and the DOS device names. A port another
// program holds is not listed. No Qt here.

#include <string>
#include <vector>

namespace tarnoset {

// `sysClassTty` and `devFolder` are for tests (POSIX only); the defaults are
// the system's.
std::vector<std::string> ListSerialPorts(const std::string& sysClassTty = "/sys/class/tty",
                                         const std::string& devFolder = "/dev");

// True when `path` is a serial device that opens for reading and writing
// without blocking, and nobody holds it exclusively; it is closed again at
// once.
bool SerialPortOpens(const std::string& path);

// The list as the window shows it: sorted as text, duplicates dropped.
std::vector<std::string> SortedPortNames(std::vector<std::string> names);

}  // namespace tarnoset
