#include "ui/single_instance.h"

namespace tarnoset {

std::string CheckSingleInstance(NamedMutex& instance, std::string* problem) {
  bool existed = false;
  std::string error;
  // A mutex that cannot be made leaves the program unguarded rather than
  // unusable.
  if (!instance.Create(kInstanceMutexName, &existed, &error)) {
    if (problem) *problem = "no single-instance lock: " + error;
  } else if (existed) {
    return "程序正在运行！";
  }
  NamedMutex multiPort;
  if (!multiPort.Create(kMultiPortMutexName, &existed, &error)) {
    if (problem) *problem = "cannot look for the multi-port program: " + error;
  } else if (existed) {
    return "多口下载程序正在运行！";
  }
  return "";  // the second mutex is closed at once: it only tests for the other program
}

}  // namespace tarnoset
