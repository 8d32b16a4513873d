#include "platform/stop_signal.h"

#include <windows.h>

namespace tarnoset::platform {

// Manual reset: the event stays signalled for every waiter until Reset.
StopSignal::StopSignal() : native_(reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

StopSignal::~StopSignal() {
  if (native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void StopSignal::Request() {
  requested_.store(true, std::memory_order_relaxed);
  if (native_ != 0) SetEvent(reinterpret_cast<HANDLE>(native_));
}

void StopSignal::Reset() {
  requested_.store(false, std::memory_order_relaxed);
  if (native_ != 0) ResetEvent(reinterpret_cast<HANDLE>(native_));
}

}  // namespace tarnoset::platform
