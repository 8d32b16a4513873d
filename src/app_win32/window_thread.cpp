/*
 * Hands steps from other threads to the window's thread through a queue guarded by mutex_. Post
 * wakes the window with one message per batch. RunQueued takes the whole batch and runs it with
 * the lock released, so a step may itself call Post.
 */
#include "app_win32/window_thread.h"

#include <condition_variable>
#include <memory>

namespace tarnoset::win32 {

void WindowThread::Bind(HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  threadId_ = GetWindowThreadProcessId(window, nullptr);
}

void WindowThread::Unbind() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
  queued_.clear();
  wakeUpPosted_ = false;
}

void WindowThread::Post(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  if (window_ == nullptr) return;
  queued_.push_back(std::move(step));
  if (wakeUpPosted_) return;
  if (PostMessageW(window_, kRunStepsMessage, 0, 0)) {
    wakeUpPosted_ = true;
    ++wakeUps_;
  }
}

void WindowThread::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queued_);
    wakeUpPosted_ = false;
  }
  for (auto& step : batch) step();
}

void WindowThread::RunAndWait(const std::function<void()>& step) {
  if (OnWindowThread()) {
    step();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the queued step, so the mutex outlives a waiter that returns while the window's
  // thread is still unlocking it.
  auto done = std::make_shared<Done>();
  Post([&step, done] {
    step();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->changed.wait(lock, [&] { return done->done; });
}

int WindowThread::WakeUps() const {
  std::lock_guard lock(mutex_);
  return wakeUps_;
}

}  // namespace tarnoset::win32
