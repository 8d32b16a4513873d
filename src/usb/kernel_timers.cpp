/*
 * Makes delayed calls on one thread that sleeps until the earliest deadline on the kernel's clock.
 * Schedule and the destructor set an event to wake it, so it looks at the calls afresh.
 */
#include "usb/kernel_timers.h"

#include <vector>

namespace tarnoset::usb {

using namespace kernel;

KernelTimers::KernelTimers(Kernel& kernel) : kernel_(kernel) {
  wake_.Initialize(kernel_, SynchronizationEvent, false);
  thread_ = std::thread([this] { Run(); });
}

KernelTimers::~KernelTimers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    calls_.clear();
  }
  // Wakes the thread to see stopping_. A call already running is waited for, so a callback must
  // not destroy this object.
  wake_.Set();
  thread_.join();
}

uint64_t KernelTimers::NowMs() const { return static_cast<uint64_t>(kernel_.clock().Now() / kUnitsPerMs); }

uint64_t KernelTimers::Schedule(uint32_t delayMs, std::function<void()> fire) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    calls_[id] = Call{kernel_.clock().Now() + int64_t{delayMs} * kUnitsPerMs, std::move(fire)};
  }
  wake_.Set();
  return id;
}

bool KernelTimers::Cancel(uint64_t id) {
  std::lock_guard lock(mutex_);
  return calls_.erase(id) != 0;
}

void KernelTimers::Run() {
  for (;;) {
    std::function<void()> due;
    int64_t next = INT64_MAX;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      const int64_t now = kernel_.clock().Now();
      // The earliest call; among equal deadlines the one scheduled first.
      auto earliest = calls_.end();
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if (earliest == calls_.end() || it->second.deadline < earliest->second.deadline) earliest = it;
      }
      if (earliest != calls_.end()) {
        if (earliest->second.deadline <= now) {
          due = std::move(earliest->second.fire);
          calls_.erase(earliest);
        } else {
          next = earliest->second.deadline;
        }
      }
    }
    if (due) {
      // Runs without mutex_, so the callback may schedule or cancel.
      due();
      continue;
    }
    // The event stays set until a wait takes it, so a call scheduled after the unlock above still
    // ends this wait. next is an absolute deadline.
    DispatcherObject* objects[] = {&wake_};
    KeWaitForMultipleObjects(objects, WaitAny, next == INT64_MAX ? nullptr : &next);
  }
}

}  // namespace tarnoset::usb
