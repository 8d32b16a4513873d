/*
 * Tells a test that another thread sits in poll by sampling the system call number the kernel
 * reports for it, once a millisecond until the limit.
 */
#include "support/blocked_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/tick.h"

namespace tarnoset::test {
namespace {

bool InPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  // The kernel writes "running" instead of a number while the thread is not blocked.
  if (!(in >> first) || first == "running") return false;
  long number = -1;
  try {
    number = std::stol(first);
  } catch (...) {
    return false;
  }
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool WaitUntilBlockedInPoll(pid_t tid, uint32_t limitMs) {
  const uint32_t start = TickCount();
  for (;;) {
    // Twice in a row: a poll() with a zero limit (a queue check) passes by.
    if (InPoll(tid)) {
      SleepMs(1);
      if (InPoll(tid)) return true;
    }
    if (TicksSince(start) >= limitMs) return false;
    SleepMs(1);
  }
}

}  // namespace tarnoset::test
