#pragma once
// Keeping the window alive during long waits. A worker's view calls run on
// the window's thread and wait for it, so that thread must go on dispatching
// whenever it waits itself (Start waiting for the previous worker, Stop,
// closing the window during a run).
//
// Each run controller (and the engine it owns) has a pump of its own: the
// window installs its event processing from its own thread, which becomes
// that pump's GUI thread. PumpMessages runs it only when called on that
// thread: on a worker, in the CLI and in tests without a pump it does
// nothing. Several controllers may share one window's pump.

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnoset {

class MessagePump {
 public:
  // Processes every pending event of the GUI thread and returns; must not block.
  using Function = std::function<void()>;

  // Makes the calling thread the GUI thread with `pump`; an empty function
  // removes it.
  void Install(Function pump);
  // Dispatches the GUI thread's pending events when called on it.
  void PumpMessages() const;
  // True on the thread that installed a pump.
  bool OnGuiThread() const;
  // PumpMessages, then sleeps `ms` milliseconds.
  void PumpAndSleep(uint32_t ms) const;

 private:
  mutable std::mutex mutex_;
  Function pump_;
  std::thread::id guiThread_;
};

}  // namespace tarnoset
