#include "ui/serial_port_list.h"

#include <algorithm>

#include "platform/serial_device.h"

namespace tarnoset {

bool SerialPortOpens(const std::string& path) { return platform::SerialPortOpens(path); }

std::vector<std::string> SortedPortNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ListSerialPorts(const std::string& sysClassTty, const std::string& devFolder) {
  std::vector<std::string> found;
  for (std::string& name : platform::SerialPortCandidates(sysClassTty, devFolder)) {
    if (platform::SerialPortOpens(name)) found.push_back(std::move(name));
  }
  return SortedPortNames(std::move(found));
}

}  // namespace tarnoset
