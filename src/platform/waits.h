#pragma once
// Waiting on several system objects at once: a stop signal, a run's end, a
// console interrupt, and the device a link reads from or writes to.

#include <cstddef>
#include <cstdint>

namespace tarnoset::platform {

// A readable descriptor on POSIX; a handle that becomes signalled on
// Windows.
using Waitable = intptr_t;
// No object: a wait leaves it out.
inline constexpr Waitable kNoWaitable = -1;

// Waits until at least one of `items` is ready or `timeoutMs` has passed
// (-1: no limit). Sets ready[i] for each that is ready now; false when none
// was within the time. An interrupted wait counts as a wait that found none.
// Items that are kNoWaitable are never ready.
bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready);

// True when `item` is ready now (a look that does not wait).
bool IsReady(Waitable item);

// One object of a device wait and what it is watched for. On POSIX `object`
// is a descriptor and `want` chooses between readable and writable; on
// Windows it is a handle (an overlapped transfer's or a socket's event),
// ready when signalled whatever `want` says.
struct WaitItem {
  enum : uint8_t { kReadable = 1, kWritable = 2, kHungUp = 4, kFailed = 8 };
  Waitable object = kNoWaitable;
  uint8_t want = kReadable;
  // Set by the wait: what was wanted and is ready now, and on POSIX a
  // hang-up or an error of the descriptor (those end a wait whatever was
  // wanted).
  uint8_t got = 0;
};

// Waits until at least one item's `got` is not zero or `timeoutMs` has
// passed (-1: no limit). 1 when something is ready, 0 when the time passed
// or the wait was interrupted, -1 when the system refused the wait.
int WaitForItems(WaitItem* items, size_t count, int timeoutMs);

}  // namespace tarnoset::platform
