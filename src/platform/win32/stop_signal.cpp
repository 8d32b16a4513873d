#include "platform/stop_signal.h"

#include <windows.h>

namespace tarnoset::platform {

// Manual reset: the event stays signalled for every waiter until Reset.
StopSignal::StopSignal() : native_(kNoWaitable) {
  if (const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr)) native_ = reinterpret_cast<Waitable>(event);
}

StopSignal::~StopSignal() {
  if (native_ != kNoWaitable) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void StopSignal::Request() {
  requested_.store(true, std::memory_order_relaxed);
  if (native_ != kNoWaitable) SetEvent(reinterpret_cast<HANDLE>(native_));
}

void StopSignal::Reset() {
  requested_.store(false, std::memory_order_relaxed);
  if (native_ != kNoWaitable) ResetEvent(reinterpret_cast<HANDLE>(native_));
}

}  // namespace tarnoset::platform
