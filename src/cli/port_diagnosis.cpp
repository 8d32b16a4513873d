#include "cli/port_diagnosis.h"

#include "link/uart/serial_port.h"
#include "platform/serial_device.h"

namespace tarnoset {

std::string DescribePortFailure(const std::string& name, int error) {
  std::string path;
  uint32_t number = 0;
  if (!PortDevicePath(name, path, number)) return platform::BadPortNameAdvice(name);
  return "cannot open serial port " + path + ": " + platform::SerialOpenAdvice(path, error);
}

std::string ProcessesHolding(const std::string& path) { return platform::ProcessesHolding(path); }

}  // namespace tarnoset
