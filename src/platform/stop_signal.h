#pragma once
// The run's stop wake-up. Request on the window's (or the CLI's signal)
// thread makes the system object signalled, so every wait that also watches
// the device wakes at once on a stop. The flag itself is what the
// operations test in their loops.

#include <atomic>
#include <cstdint>

#include "platform/waits.h"

namespace tarnoset::platform {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and wakes every waiter. Safe from any thread and from a
  // signal handler.
  void Request();
  bool Requested() const { return requested_.load(std::memory_order_relaxed); }
  // Clears the flag and drains the wake-up (at the start of a run).
  void Reset();
  // Ready while a stop is requested, for WaitForAny and WaitForItems (an
  // eventfd, or a manual-reset event); kNoWaitable when the system gave
  // none, and then only the flag tells.
  Waitable Ready() const { return native_; }
#ifndef _WIN32
  // The same descriptor, for the Linux-only emulator's own poll() loops.
  int Fd() const { return static_cast<int>(native_); }
#endif

 private:
  std::atomic<bool> requested_{false};
  Waitable native_;  // the eventfd, or the event's handle (kNoWaitable: none)
};

}  // namespace tarnoset::platform
