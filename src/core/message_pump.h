#pragma once
// Keeping the window alive during long waits. A worker's view calls run on
// the window's thread and wait for it, so that thread must go on dispatching
// whenever it waits itself (Start waiting for the previous worker, Stop,
// closing the window during a run).
//
// The window installs its pump once at start-up from its own thread; that
// thread becomes the GUI thread. PumpMessages runs the pump only when called
// on the GUI thread: on a worker, in the CLI and in tests without a pump it
// does nothing.

#include <cstdint>

namespace tarnoset {

// Processes every pending event of the GUI thread and returns; must not block.
using MessagePump = void (*)();

// Makes the calling thread the GUI thread with `pump` as its pump; nullptr
// removes it.
void InstallMessagePump(MessagePump pump);

// Dispatches the GUI thread's pending events when called on it.
void PumpMessages();

// PumpMessages, then sleeps `ms` milliseconds.
void PumpAndSleep(uint32_t ms);

}  // namespace tarnoset
