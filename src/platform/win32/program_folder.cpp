#include "platform/program_folder.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace tarnoset::platform {
namespace {

std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::wstring Variable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n > value.size()) {
    value.resize(n);
    n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

}  // namespace

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    // A name that filled the buffer may have been cut short.
    if (n < path.size()) {
      path.resize(n);
      return ForwardSlashes(win32::Narrow(path));
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

bool FolderWritable(const std::string& folder) {
  // Access rights on Windows are not in the attributes: try it. The probe
  // goes with its handle.
  const std::string probe = WithSlash(folder) + ".tarnoset-probe-" + std::to_string(GetCurrentProcessId());
  const HANDLE file = CreateFileW(win32::Widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::string UserDataFolder() {
  std::wstring base = Variable(L"LOCALAPPDATA");
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    base.assign(temp, n <= MAX_PATH ? n : 0);
  }
  return WithSlash(ForwardSlashes(win32::Narrow(base))) + "Tarnoset/";
}

}  // namespace tarnoset::platform
