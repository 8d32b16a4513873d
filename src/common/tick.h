#pragma once
// The millisecond tick count. Like the system's tick count it wraps at 2^32:
// always take differences in unsigned 32-bit arithmetic (TicksSince).

#include <cstdint>

namespace tarnoset {

uint32_t TickCount();

inline uint32_t TicksSince(uint32_t start) { return TickCount() - start; }

// Sleeps for `ms` milliseconds.
void SleepMs(uint32_t ms);

}  // namespace tarnoset
