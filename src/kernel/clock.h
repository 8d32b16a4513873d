#pragma once
// The kernel's time source. Every timed wait of the driver model reads it, so a
// test that drives a ManualClock sees a 300-second limit run out in no time.
// Times are in 100-nanosecond units, the unit of the kernel's wait limits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnoset::kernel {

constexpr int64_t kUnitsPerMs = 10000;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, 100 ns units from an arbitrary origin.
  virtual int64_t Now() const = 0;
  // Wall-clock time in 100 ns units since 1601-01-01 UTC (KeQuerySystemTime).
  virtual int64_t SystemTime() const = 0;
  // True when time moves only by Advance(): waits then block until notified
  // instead of until a host deadline.
  virtual bool Manual() const = 0;
  // `onAdvance` is called after every change of a manual clock (a kernel
  // registers here to wake its timed waiters); never by the system clock.
  // Returns an id for Unsubscribe.
  virtual int Subscribe(std::function<void()> onAdvance) = 0;
  virtual void Unsubscribe(int id) = 0;
};

// The host's steady clock and real time.
class SystemClock final : public Clock {
 public:
  int64_t Now() const override;
  int64_t SystemTime() const override;
  bool Manual() const override { return false; }
  int Subscribe(std::function<void()>) override { return 0; }
  void Unsubscribe(int) override {}
};

// A clock that only moves when told to. Advance() returns once every thread
// that was blocked in a timed wait has looked at the new time, so after it a
// test knows which waits ran out and which are still blocked.
class ManualClock final : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC as the wall-clock origin.
  static constexpr int64_t kDefaultSystemTime = 133485408000000000;

  explicit ManualClock(int64_t systemTimeOrigin = kDefaultSystemTime) : systemOrigin_(systemTimeOrigin) {}

  int64_t Now() const override { return now_.load(); }
  int64_t SystemTime() const override { return systemOrigin_ + now_.load(); }
  bool Manual() const override { return true; }
  int Subscribe(std::function<void()> onAdvance) override;
  void Unsubscribe(int id) override;

  void Advance(int64_t units);
  void AdvanceMs(int64_t ms) { Advance(ms * kUnitsPerMs); }

 private:
  std::atomic<int64_t> now_{0};
  const int64_t systemOrigin_;
  std::mutex mutex_;
  int nextId_ = 1;
  std::vector<std::pair<int, std::function<void()>>> subscribers_;
};

}  // namespace tarnoset::kernel
