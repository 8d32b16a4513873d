#include "app/single_instance.h"

#include <iostream>

namespace tarnoset {

std::string CheckSingleInstance(NamedMutex& instance) {
  bool existed = false;
  std::string error;
  // A lock file that cannot be opened leaves the program unguarded rather
  // than unusable.
  if (!instance.Create(kInstanceMutexName, &existed, &error)) {
    std::cerr << "tarnoset: no single-instance lock: " << error << "\n";
  } else if (existed) {
    return "程序正在运行！";
  }
  NamedMutex multiPort;
  if (!multiPort.Create(kMultiPortMutexName, &existed, &error)) {
    std::cerr << "tarnoset: cannot look for the multi-port program: " << error << "\n";
  } else if (existed) {
    return "多口下载程序正在运行！";
  }
  return "";  // the second mutex is closed at once: it only tests for the other program
}

}  // namespace tarnoset
