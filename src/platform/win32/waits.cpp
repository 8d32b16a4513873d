#include "platform/waits.h"

#include <windows.h>

#include <vector>

namespace tarnoset::platform {
namespace {

DWORD Limit(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

// Waits for any of `handles`; the index of the first signalled one, -1 when
// none was within the time, -2 when the system refused the wait.
int WaitForHandles(const std::vector<HANDLE>& handles, int timeoutMs) {
  if (handles.empty()) {
    Sleep(Limit(timeoutMs));
    return -1;
  }
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) return -2;
  const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, Limit(timeoutMs));
  if (r == WAIT_TIMEOUT) return -1;
  if (r >= WAIT_OBJECT_0 + handles.size()) return -2;
  return static_cast<int>(r - WAIT_OBJECT_0);
}

bool Signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

}  // namespace

bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready) {
  std::vector<HANDLE> handles;
  std::vector<size_t> at;
  for (size_t i = 0; i < count; ++i) {
    ready[i] = false;
    if (items[i] == kNoWaitable) continue;
    handles.push_back(reinterpret_cast<HANDLE>(items[i]));
    at.push_back(i);
  }
  const int first = WaitForHandles(handles, timeoutMs);
  if (first < 0) return false;
  // The wait names only the first (and takes an auto-reset event's
  // signal); the others may be signalled too. Looking at a manual-reset
  // event does not consume it.
  ready[at[static_cast<size_t>(first)]] = true;
  for (size_t k = static_cast<size_t>(first) + 1; k < handles.size(); ++k) ready[at[k]] = Signalled(handles[k]);
  return true;
}

bool IsReady(Waitable item) { return item != kNoWaitable && Signalled(reinterpret_cast<HANDLE>(item)); }

int WaitForItems(WaitItem* items, size_t count, int timeoutMs) {
  std::vector<HANDLE> handles;
  std::vector<size_t> at;
  for (size_t i = 0; i < count; ++i) {
    items[i].got = 0;
    if (items[i].object == kNoWaitable) continue;
    handles.push_back(reinterpret_cast<HANDLE>(items[i].object));
    at.push_back(i);
  }
  const int first = WaitForHandles(handles, timeoutMs);
  if (first == -2) return -1;
  if (first == -1) return 0;
  // A signalled handle is ready for what it was watched for.
  items[at[static_cast<size_t>(first)]].got = items[at[static_cast<size_t>(first)]].want;
  for (size_t k = static_cast<size_t>(first) + 1; k < handles.size(); ++k) {
    if (Signalled(handles[k])) items[at[k]].got = items[at[k]].want;
  }
  return 1;
}

}  // namespace tarnoset::platform
