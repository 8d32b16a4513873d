#include "platform/waits.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace tarnoset::platform {

bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready) {
  std::vector<pollfd> p(count);
  // poll() leaves out a negative descriptor.
  for (size_t i = 0; i < count; ++i) p[i] = {static_cast<int>(items[i]), POLLIN, 0};
  const int n = ::poll(p.data(), p.size(), timeoutMs);
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    ready[i] = n > 0 && (p[i].revents & POLLIN) != 0;
    any = any || ready[i];
  }
  return any;
}

bool IsReady(Waitable item) {
  if (item == kNoWaitable) return false;
  pollfd p{static_cast<int>(item), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int WaitForItems(WaitItem* items, size_t count, int timeoutMs) {
  std::vector<pollfd> p(count);
  for (size_t i = 0; i < count; ++i) {
    short events = 0;
    if (items[i].want & WaitItem::kReadable) events |= POLLIN;
    if (items[i].want & WaitItem::kWritable) events |= POLLOUT;
    p[i] = {static_cast<int>(items[i].object), events, 0};
    items[i].got = 0;
  }
  const int n = ::poll(p.data(), p.size(), timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t got = 0;
    if (p[i].revents & POLLIN) got |= WaitItem::kReadable;
    if (p[i].revents & POLLOUT) got |= WaitItem::kWritable;
    if (p[i].revents & POLLHUP) got |= WaitItem::kHungUp;
    if (p[i].revents & (POLLERR | POLLNVAL)) got |= WaitItem::kFailed;
    items[i].got = got;
  }
  return 1;
}

}  // namespace tarnoset::platform
