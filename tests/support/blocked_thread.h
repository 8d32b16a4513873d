#pragma once
// For stop tests: the moment a thread has entered its wait. A stop sent
// before it would also end the wait (the stop is remembered), so a test that
// means "a stop during the wait" first waits for this, and then checks that
// the wait ended only after the stop.

#include <sys/types.h>

#include <cstdint>

namespace tarnoset::test {

// The kernel's id of the calling thread.
pid_t CurrentThreadId();

// Waits up to `limitMs` until thread `tid` of this process is blocked in
// poll() or ppoll() (as read from /proc/self/task/TID/syscall). False when
// it did not get there in time.
bool WaitUntilBlockedInPoll(pid_t tid, uint32_t limitMs);

}  // namespace tarnoset::test
