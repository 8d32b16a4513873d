#include "kernel/clock.h"

#include <ctime>

namespace tarnoset::kernel {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600;

int64_t Units(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100; }

}  // namespace

int64_t SystemClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Units(ts);
}

int64_t SystemClock::SystemTime() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Units(ts) + kEpochDifferenceSeconds * 10000000;
}

int ManualClock::Subscribe(std::function<void()> onAdvance) {
  std::lock_guard lock(mutex_);
  subscribers_.emplace_back(nextId_, std::move(onAdvance));
  return nextId_++;
}

void ManualClock::Unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& entry) { return entry.first == id; });
}

void ManualClock::Advance(int64_t units) {
  // Held across the notifications so that Unsubscribe (a kernel going away)
  // cannot free a subscriber that is being called.
  std::lock_guard lock(mutex_);
  now_ += units;
  for (auto& entry : subscribers_) entry.second();
}

}  // namespace tarnoset::kernel
