/*
 * Pairs an atomic flag with an eventfd counter, so loops can test the flag while poll() wakes on
 * the descriptor.
 */
#include "common/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cstdint>

namespace tarnoset {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Request() {
  requested_.store(true, std::memory_order_relaxed);
  const uint64_t one = 1;
  if (fd_) [[maybe_unused]]
    ssize_t n = write(fd_.Get(), &one, sizeof one);
}

void StopSignal::Reset() {
  requested_.store(false, std::memory_order_relaxed);
  // One read takes the whole counter back to zero, however many requests were added to it.
  uint64_t value = 0;
  if (fd_) [[maybe_unused]]
    ssize_t n = read(fd_.Get(), &value, sizeof value);
}

}  // namespace tarnoset
