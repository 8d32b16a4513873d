#pragma once
// Steps for the window's thread from any thread: queued here and run by
// the window when it takes its wake-up message (kRunStepsMessage). A worker
// never waits for a posted step; RunAndWait waits for one step to be done
// (a message box, a question). Steps still queued when the window goes are
// dropped.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tarnoset::win32 {

inline constexpr UINT kRunStepsMessage = WM_APP + 1;

class WindowThread {
 public:
  // `window` takes kRunStepsMessage and calls RunQueued.
  void Bind(HWND window);
  // No more steps run; those still queued are dropped.
  void Unbind();
  bool OnWindowThread() const { return GetCurrentThreadId() == threadId_; }

  // Queues `step`; one wake-up message carries every step queued before it
  // ran. Returns the number of wake-ups posted so far.
  void Post(std::function<void()> step);
  // From a worker: runs `step` on the window's thread and returns once it
  // is done; at once on the window's thread itself.
  void RunAndWait(const std::function<void()>& step);
  // The window's thread: runs what is queued.
  void RunQueued();

  int WakeUps() const;

 private:
  mutable std::mutex mutex_;
  HWND window_ = nullptr;
  DWORD threadId_ = GetCurrentThreadId();
  std::deque<std::function<void()>> queued_;
  bool wakeUpPosted_ = false;
  int wakeUps_ = 0;
};

}  // namespace tarnoset::win32
