#pragma once
// The run's stop wake-up. RequestStop on the window's (or the CLI's signal)
// thread makes Fd() readable, so every wait that polls the device also wakes
// at once on a stop. The flag itself is what the operations test in their loops.

#include <atomic>

#include "common/unique_fd.h"

namespace tarnoset {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and wakes every waiter. Safe from any thread and from a
  // signal handler.
  void Request();
  bool Requested() const { return requested_.load(std::memory_order_relaxed); }
  // Clears the flag and drains the wake-up (at the start of a run).
  void Reset();
  // Readable while a stop is requested; for poll().
  int Fd() const { return fd_.Get(); }

 private:
  std::atomic<bool> requested_{false};
  UniqueFd fd_;
};

}  // namespace tarnoset
