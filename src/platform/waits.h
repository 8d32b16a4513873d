#pragma once
// Waiting on several system objects at once: a stop signal, a run's end, a
// console interrupt.

#include <cstddef>
#include <cstdint>

namespace tarnoset::platform {

// A readable descriptor on POSIX; a handle that becomes signalled on
// Windows.
using Waitable = intptr_t;

// Waits until at least one of `items` is ready or `timeoutMs` has passed
// (-1: no limit). Sets ready[i] for each that is ready now; false when none
// was within the time. An interrupted wait counts as a wait that found none.
bool WaitForAny(const Waitable* items, size_t count, int timeoutMs, bool* ready);

}  // namespace tarnoset::platform
