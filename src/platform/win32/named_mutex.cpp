#include "platform/named_mutex.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tarnoset::platform {

std::string LockFilePath(const std::string& mutexName) { return mutexName; }

bool NamedMutex::Create(const std::string& name, bool* alreadyExisted, std::string* error) {
  Close();
  if (alreadyExisted) *alreadyExisted = false;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, win32::Widen(name).c_str());
  if (mutex == nullptr) {
    const DWORD code = GetLastError();
    if (error) *error = name + ": " + win32::SystemMessage(code);
    return false;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Not kept: an open handle would keep the mutex alive after its holder
    // ends and refuse the next start.
    CloseHandle(mutex);
    if (alreadyExisted) *alreadyExisted = true;
    return true;
  }
  native_ = reinterpret_cast<intptr_t>(mutex);
  held_ = true;
  return true;
}

void NamedMutex::Close() {
  if (native_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kNone;
  held_ = false;
}

}  // namespace tarnoset::platform
