#pragma once
// Dispatcher objects (events) and the waits on them.
//
// One dispatcher per kernel holds the signal state of all its objects under
// one lock, as the kernel's dispatcher lock does. Waits block the calling
// host thread; a timed wait reads the kernel's Clock, so with a ManualClock it
// ends only when a test advances time.
//
// Asynchronous procedure calls: the final step of an I/O request that another
// thread completes (copying the status block, setting the caller's event,
// freeing the request) runs on the thread that issued it, the next time that
// thread waits. So a request that a caller still holds a pointer to after its
// wait ends (to cancel it) stays valid until the caller waits again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "kernel/ntstatus.h"
#include "platform/stop_signal.h"

namespace tarnoset {
class WaitHelper;
}

namespace tarnoset::kernel {

class Kernel;
class Dispatcher;

enum EventType { NotificationEvent, SynchronizationEvent };
enum WaitType { WaitAll, WaitAny };

class DispatcherObject {
 public:
  DispatcherObject() = default;
  DispatcherObject(const DispatcherObject&) = delete;
  DispatcherObject& operator=(const DispatcherObject&) = delete;

  Dispatcher* dispatcher() const { return dispatcher_; }

 protected:
  friend class Dispatcher;
  Dispatcher* dispatcher_ = nullptr;
  bool signalled_ = false;
  bool autoReset_ = false;
  // Counts the times the object was signalled: a notification event releases
  // every thread waiting at that moment, even when it is cleared before they
  // run.
  uint64_t generation_ = 0;
};

// KEVENT. A notification event stays signalled until cleared and releases
// every waiter; a synchronization event releases one waiter and clears itself.
class Event : public DispatcherObject {
 public:
  Event() = default;
  Event(Kernel& kernel, EventType type, bool signalled) { Initialize(kernel, type, signalled); }
  // KeInitializeEvent.
  void Initialize(Kernel& kernel, EventType type, bool signalled);
  // KeSetEvent: returns the previous state.
  bool Set();
  // KeClearEvent.
  void Clear();
  // KeReadStateEvent.
  bool Read() const;
};

class ApcQueue;
std::shared_ptr<ApcQueue> CurrentApcQueue();

// The queue of asynchronous procedure calls of one host thread.
class ApcQueue {
 public:
  void Run();
  bool Empty();

 private:
  friend class Dispatcher;
  friend struct ApcQueueHolder;
  friend std::shared_ptr<ApcQueue> CurrentApcQueue();
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  bool alive_ = true;
  // The thread's wake-up while a helper waits in its place (see Wait);
  // made on the first such wait, used only by waits of this thread.
  std::unique_ptr<platform::StopSignal> helpWake_;
};

// The calling thread's queue (created on first use).
std::shared_ptr<ApcQueue> CurrentApcQueue();

class Dispatcher {
 public:
  explicit Dispatcher(Clock& clock);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  Clock& clock() const { return clock_; }

  // `timeout`: nullptr waits without limit; a negative value is relative, in
  // 100 ns units; zero or positive is an absolute time of the clock.
  // Returns STATUS_WAIT_0 + the index of the object that satisfied the wait
  // (WaitAny: the lowest signalled index) or STATUS_TIMEOUT.
  // Where the calling thread has a wait helper (common/wait_helper.h: the
  // device it last started a transfer on) and the clock is the system's,
  // the helper waits in the thread's place and ends transfers on it, so the
  // completion that satisfies the wait often runs on this very thread.
  NTSTATUS Wait(std::span<DispatcherObject* const> objects, WaitType type, const int64_t* timeout);

  // Queues `call` to run on the thread that owns `target`; runs it at once on
  // this thread when that thread has ended.
  void QueueApc(const std::shared_ptr<ApcQueue>& target, std::function<void()> call);

  // Test helpers for a manual clock: the deadlines of the threads blocked in
  // a timed wait right now, and a wait until at least `count` are blocked.
  std::vector<int64_t> BlockedDeadlines();
  void WaitForBlockedTimedWaiters(size_t count);

 private:
  friend class Event;
  // A thread in Wait. Each sleeps on its own condition, woken only by what
  // can end its wait: one of its objects signalled, a call queued for its
  // thread, the manual clock advanced. (One condition for every waiter woke
  // all of the kernel's threads at each signal.)
  struct Waiter {
    int64_t deadline = 0;
    uint64_t epoch = 0;
    bool blocked = false;
    std::span<DispatcherObject* const> objects;
    const ApcQueue* apcs = nullptr;
    std::condition_variable wake;
    // Set while a helper waits in this waiter's place: it is woken through
    // this instead of `wake`.
    platform::StopSignal* helpWake = nullptr;
    // Something that can end the wait happened while the helper waited.
    bool roused = false;
    std::thread::id thread;
  };

  // With `mutex_` held: wakes `waiter` to look at its wait again.
  void Rouse(Waiter* waiter);
  // One sleep of `self`'s wait (`lock` held on entry and on return), with
  // `helper` waiting in its place for at most `rest` (100 ns units; -1: no
  // limit). False when the helper could not help and nothing roused the
  // waiter meanwhile: the caller then sleeps as usual.
  bool HelpedWait(Waiter& self, WaitHelper& helper, ApcQueue& apcs, std::unique_lock<std::mutex>& lock, int64_t rest);
  void OnClockAdvanced();
  int TrySatisfy(std::span<DispatcherObject* const> objects, WaitType type, const std::vector<uint64_t>& seen);

  Clock& clock_;
  int subscription_ = 0;
  // With `mutex_` held: wakes the waiters that wait for `object`.
  void WakeWaitersOf(const DispatcherObject* object);

  std::mutex mutex_;
  std::condition_variable ackCv_;
  uint64_t epoch_ = 0;
  std::list<Waiter*> waiters_;
  std::list<Waiter*> timedWaiters_;
};

// The waits of the kernel's interface.
NTSTATUS KeWaitForSingleObject(DispatcherObject& object, const int64_t* timeout);
NTSTATUS KeWaitForMultipleObjects(std::span<DispatcherObject* const> objects, WaitType type, const int64_t* timeout);
// Sleeps for a relative (negative) interval of the kernel's clock.
NTSTATUS KeDelayExecutionThread(Kernel& kernel, int64_t interval);

// A relative time limit of `ms` milliseconds, as the waits take it.
constexpr int64_t RelativeMs(int64_t ms) { return -ms * kUnitsPerMs; }

}  // namespace tarnoset::kernel
