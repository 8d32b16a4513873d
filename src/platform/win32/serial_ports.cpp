// The serial ports of the system as a person finds them: which exist and
// open, and what to do when one would not open.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/serial_device.h"
#include "platform/win32/wide.h"

namespace tarnoset::platform {
namespace {

// "COMn" with n 1..1024 as the port list takes it, upper-cased; "" for
// anything else (LPT1, a device of another kind).
std::string ComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 7) return "";
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.compare(0, 3, "COM") != 0) return "";
  if (upper.find_first_not_of("0123456789", 3) != std::string::npos || upper[3] == '0') return "";
  const long n = std::stol(upper.substr(3));
  return n >= 1 && n <= 1024 ? upper : "";
}

// The names under HARDWARE\DEVICEMAP\SERIALCOMM: the value data is the
// port's name ("COM3"), the value name the driver's device.
void AddRegistryPorts(std::vector<std::string>& names) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[256];
    DWORD valueNameSize = 256;
    wchar_t data[256];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    const LONG r =
        RegEnumValueW(key, i, valueName, &valueNameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    const size_t chars = dataSize / sizeof(wchar_t);
    std::wstring value(data, chars);
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (const std::string name = ComName(win32::Narrow(value)); !name.empty()) names.push_back(name);
  }
  RegCloseKey(key);
}

// The DOS device names that are COM ports: adapters whose driver writes no
// SERIALCOMM entry, and Wine's dosdevices links.
void AddDosDevicePorts(std::vector<std::string>& names) {
  std::vector<wchar_t> all(65536);
  DWORD n = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    n = QueryDosDeviceW(nullptr, all.data(), static_cast<DWORD>(all.size()));
    if (n != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    all.resize(all.size() * 4);
  }
  for (size_t at = 0; at < n && all[at] != L'\0';) {
    const std::wstring one(all.data() + at);
    if (const std::string name = ComName(win32::Narrow(one)); !name.empty()) names.push_back(name);
    at += one.size() + 1;
  }
}

}  // namespace

std::vector<std::string> SerialPortCandidates(const std::string&, const std::string&) {
  std::vector<std::string> names;
  AddRegistryPorts(names);
  AddDosDevicePorts(names);
  // And the numbers the port search has always tried: a port that neither
  // of the two names (Wine's dosdevices links made by hand) opens all the
  // same.
  for (uint32_t n = 1; n <= 127; ++n) names.push_back("COM" + std::to_string(n));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool SerialPortOpens(const std::string& name) {
  SerialDevice device;
  const std::string com = ComName(name);
  return device.Open(com.empty() ? name : ComPortDevice(static_cast<uint32_t>(std::stoul(com.substr(3)))));
}

std::string ProcessesHolding(const std::string&) { return ""; }

std::string BadPortNameAdvice(const std::string& name) {
  return "'" + name +
         "' is not a port name: give COMn with n from 1 to 1024 (as the Device Manager shows it) or a "
         "device path (\\\\.\\COM3)";
}

std::string SerialOpenAdvice(const std::string&, int error) {
  const std::string reason = win32::SystemMessage(static_cast<DWORD>(error));
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return reason +
             ". Check the name and the cable; the Device Manager lists the adapters that are plugged in under "
             "\"Ports (COM & LPT)\"";
    // A COM port that another program has open refuses with "access is
    // denied"; the lock of our own programs with ERROR_BUSY.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return reason +
             ". Another program holds it: close it (a terminal program, another tarnoset-cli or tarnoset) and try "
             "again";
    case ERROR_NOT_SUPPORTED:
      return "not a serial port. Give the COM port of the adapter as the Device Manager shows it (COM3)";
    case 0: return "the reason is not known";
    default: return reason;
  }
}

}  // namespace tarnoset::platform
