#include "platform/waits.h"

#include <poll.h>

#include <vector>

namespace tarnoset::platform {

bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready) {
  std::vector<pollfd> p(count);
  for (size_t i = 0; i < count; ++i) p[i] = {static_cast<int>(items[i]), POLLIN, 0};
  const int n = ::poll(p.data(), p.size(), timeoutMs);
  for (size_t i = 0; i < count; ++i) ready[i] = n > 0 && (p[i].revents & POLLIN) != 0;
  return n > 0;
}

}  // namespace tarnoset::platform
