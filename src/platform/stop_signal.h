#pragma once
// The run's stop wake-up. Request on the window's (or the CLI's signal)
// thread makes the system object signalled, so every wait that also watches
// the device wakes at once on a stop. The flag itself is what the
// operations test in their loops.

#include <atomic>
#include <cstdint>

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
#ifdef _WIN32
  // A manual-reset event, signalled while a stop is requested; for
  // WaitForMultipleObjects.
  void* Event() const { return reinterpret_cast<void*>(native_); }
#else
  // Readable while a stop is requested; for poll().
  int Fd() const { return static_cast<int>(native_); }
#endif

 private:
  std::atomic<bool> requested_{false};
  intptr_t native_;  // the eventfd, or the event's handle
};

}  // namespace tarnoset::platform
