#include "platform/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnoset::platform {

StopSignal::StopSignal() : native_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

void StopSignal::Request() {
  requested_.store(true, std::memory_order_relaxed);
  const uint64_t one = 1;
  if (native_ >= 0) [[maybe_unused]]
    ssize_t n = write(static_cast<int>(native_), &one, sizeof one);
}

void StopSignal::Reset() {
  requested_.store(false, std::memory_order_relaxed);
  uint64_t value = 0;
  if (native_ >= 0) [[maybe_unused]]
    ssize_t n = read(static_cast<int>(native_), &value, sizeof value);
}

}  // namespace tarnoset::platform
