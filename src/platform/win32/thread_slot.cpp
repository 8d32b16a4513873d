#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/thread_slot.h"

namespace tarnoset::platform {

// A fiber-local slot's callback runs as the thread leaves, after the C
// runtime's and winpthreads' own per-thread clean-up (where mingw's
// emulated TLS frees the thread_local objects).
uint32_t NewThreadKey(ThreadSlot::EndCall atEnd) {
  const DWORD key = FlsAlloc(atEnd);
  if (key == FLS_OUT_OF_INDEXES) {
    std::fputs("tarnoset: no fiber-local slot left\n", stderr);
    std::abort();
  }
  return static_cast<uint32_t>(key);
}

void* ThreadKeyValue(uint32_t key) { return FlsGetValue(static_cast<DWORD>(key)); }

void SetThreadKeyValue(uint32_t key, void* value) { FlsSetValue(static_cast<DWORD>(key), value); }

}  // namespace tarnoset::platform
