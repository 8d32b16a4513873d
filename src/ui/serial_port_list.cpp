#include "ui/serial_port_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tarnoset {

bool SerialPortOpens(const std::string& path) {
  // O_NONBLOCK: a modem line without carrier must not hang the search.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool usable = ::isatty(fd) == 1;
  // A port our own programs hold carries their flock.
  if (usable && ::flock(fd, LOCK_EX | LOCK_NB) != 0) usable = false;
  ::close(fd);
  return usable;
}

std::vector<std::string> SortedPortNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ListSerialPorts(const std::string& sysClassTty, const std::string& devFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
    // Virtual consoles and ptys have no device link; real ports do.
    std::error_code linkError;
    if (!fs::exists(it->path() / "device", linkError)) continue;
    const std::string path = devFolder + "/" + it->path().filename().string();
    if (SerialPortOpens(path)) found.push_back(path);
  }
  return SortedPortNames(std::move(found));
}

}  // namespace tarnoset
