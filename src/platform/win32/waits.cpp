#include "platform/waits.h"

#include <windows.h>

#include <vector>

namespace tarnoset::platform {

bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready) {
  for (size_t i = 0; i < count; ++i) ready[i] = false;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    if (count == 0) Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return false;
  }
  std::vector<HANDLE> handles(count);
  for (size_t i = 0; i < count; ++i) handles[i] = reinterpret_cast<HANDLE>(items[i]);
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count), handles.data(), FALSE, limit);
  if (r >= WAIT_OBJECT_0 + count) return false;
  // The wait names only the first; the others may be signalled too. The
  // objects here are manual-reset events, so looking does not consume them.
  ready[r - WAIT_OBJECT_0] = true;
  for (size_t i = 0; i < count; ++i) {
    if (!ready[i] && WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) ready[i] = true;
  }
  return true;
}

}  // namespace tarnoset::platform
