#include "kernel/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/wait_helper.h"
#include "kernel/kernel.h"
#include "platform/thread_slot.h"

namespace tarnoset::kernel {

namespace {
// What a thread's slot holds once its holder is gone: code that runs on it
// after that (the calls its end runs, static destructors at exit) gets a
// queue that runs every call at once.
char holderGone;
}  // namespace

// Holds a thread's queue; when the thread ends, calls still queued run then
// and later ones run on the thread that queues them. Not a thread_local
// object (see platform/thread_slot.h): the thread's slot owns it.
struct ApcQueueHolder {
  std::shared_ptr<ApcQueue> queue = std::make_shared<ApcQueue>();

  static platform::ThreadSlot& Slot() {
    static platform::ThreadSlot slot(&End);
    return slot;
  }

  static void End(void* value) {
    if (value == &holderGone) return;
    const std::unique_ptr<ApcQueueHolder> holder(static_cast<ApcQueueHolder*>(value));
    Slot().Set(&holderGone);
    {
      std::lock_guard lock(holder->queue->mutex_);
      holder->queue->alive_ = false;
    }
    holder->queue->Run();
  }
};

std::shared_ptr<ApcQueue> CurrentApcQueue() {
  platform::ThreadSlot& slot = ApcQueueHolder::Slot();
  void* value = slot.Get();
  if (value == &holderGone) {
    auto queue = std::make_shared<ApcQueue>();
    queue->alive_ = false;
    return queue;
  }
  if (value == nullptr) {
    value = new ApcQueueHolder;
    slot.Set(value);
  }
  return static_cast<ApcQueueHolder*>(value)->queue;
}

void ApcQueue::Run() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Runs with the queue unlocked, because the call may queue another one here; the loop then
    // picks that up too.
    call();
  }
}

bool ApcQueue::Empty() {
  std::lock_guard lock(mutex_);
  return calls_.empty();
}

void Event::Initialize(Kernel& kernel, EventType type, bool signalled) {
  dispatcher_ = &kernel.dispatcher();
  std::lock_guard lock(dispatcher_->mutex_);
  autoReset_ = type == SynchronizationEvent;
  signalled_ = signalled;
}

bool Event::Set() {
  std::lock_guard lock(dispatcher_->mutex_);
  const bool previous = signalled_;
  signalled_ = true;
  ++generation_;
  dispatcher_->WakeWaitersOf(this);
  return previous;
}

void Event::Clear() {
  std::lock_guard lock(dispatcher_->mutex_);
  signalled_ = false;
}

bool Event::Read() const {
  std::lock_guard lock(dispatcher_->mutex_);
  return signalled_;
}

Dispatcher::Dispatcher(Clock& clock) : clock_(clock) {
  subscription_ = clock_.Subscribe([this] { OnClockAdvanced(); });
}

Dispatcher::~Dispatcher() { clock_.Unsubscribe(subscription_); }

void Dispatcher::Rouse(Waiter* waiter) {
  if (waiter->helpWake == nullptr) {
    waiter->wake.notify_one();
    return;
  }
  if (waiter->roused) return;
  waiter->roused = true;
  // A completion that the helper runs on the waiting thread itself needs no
  // wake-up: the helper returns after it, and the wait looks again.
  if (waiter->thread != std::this_thread::get_id()) waiter->helpWake->Request();
}

void Dispatcher::WakeWaitersOf(const DispatcherObject* object) {
  for (Waiter* w : waiters_) {
    if (std::find(w->objects.begin(), w->objects.end(), object) != w->objects.end()) Rouse(w);
  }
}

void Dispatcher::OnClockAdvanced() {
  std::unique_lock lock(mutex_);
  ++epoch_;
  for (Waiter* w : waiters_) Rouse(w);
  ackCv_.wait(lock, [this] {
    return std::all_of(timedWaiters_.begin(), timedWaiters_.end(),
                       [this](const Waiter* w) { return w->epoch == epoch_; });
  });
}

int Dispatcher::TrySatisfy(std::span<DispatcherObject* const> objects, WaitType type,
                           const std::vector<uint64_t>& seen) {
  auto satisfied = [&](size_t i) {
    const DispatcherObject* object = objects[i];
    // If generation 4 was recorded on entry, Set then Clear leaves signalled_ false but the
    // generation at 5, which still releases a notification event. An auto-reset event has to be
    // signalled now, or one Set could release two waiters.
    return object->signalled_ || (!object->autoReset_ && object->generation_ != seen[i]);
  };
  if (type == WaitAny) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (satisfied(i)) {
        if (objects[i]->autoReset_) objects[i]->signalled_ = false;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // A WaitAll over nothing would otherwise count as satisfied.
  if (objects.empty()) return -1;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!satisfied(i)) return -1;
  }
  // Signals are consumed only after all objects passed, so an unsuccessful WaitAll takes none from
  // other waiters.
  for (DispatcherObject* object : objects) {
    if (object->autoReset_) object->signalled_ = false;
  }
  return 0;
}

NTSTATUS Dispatcher::Wait(std::span<DispatcherObject* const> objects, WaitType type, const int64_t* timeout) {
  for (const DispatcherObject* object : objects) {
    if (object->dispatcher_ != this) {
      std::fprintf(stderr, "kernel: wait on an object of another kernel or an uninitialised one\n");
      std::abort();
    }
  }
  const bool timed = timeout != nullptr;
  Waiter self;
  if (timed) self.deadline = *timeout < 0 ? clock_.Now() - *timeout : *timeout;
  std::shared_ptr<ApcQueue> apcs = CurrentApcQueue();
  self.objects = objects;
  self.apcs = apcs.get();
  self.thread = std::this_thread::get_id();
  // A manual clock's time passes only when a test moves it: no helper's
  // wait can stand for that.
  std::shared_ptr<WaitHelper> helper = clock_.Manual() ? nullptr : CurrentWaitHelper();

  std::unique_lock lock(mutex_);
  std::vector<uint64_t> seen;
  seen.reserve(objects.size());
  for (const DispatcherObject* object : objects) seen.push_back(object->generation_);
  const std::list<Waiter*>::iterator waiting = waiters_.insert(waiters_.end(), &self);
  std::list<Waiter*>::iterator registration;
  if (timed) registration = timedWaiters_.insert(timedWaiters_.end(), &self);
  auto leave = [&](NTSTATUS status) {
    waiters_.erase(waiting);
    if (timed) {
      timedWaiters_.erase(registration);
      ackCv_.notify_all();
    }
    return status;
  };
  for (;;) {
    if (!apcs->Empty()) {
      lock.unlock();
      apcs->Run();
      lock.lock();
      continue;
    }
    const int index = TrySatisfy(objects, type, seen);
    if (index >= 0) return leave(STATUS_WAIT_0 + index);
    const int64_t now = clock_.Now();
    if (timed && now >= self.deadline) return leave(STATUS_TIMEOUT);
    self.epoch = epoch_;
    self.blocked = true;
    ackCv_.notify_all();
    if (helper && HelpedWait(self, *helper, *apcs, lock, timed ? self.deadline - now : -1)) {
      self.blocked = false;
      continue;
    }
    if (!timed || clock_.Manual()) {
      self.wake.wait(lock);
    } else {
      const auto rest = std::chrono::nanoseconds((self.deadline - now) * 100);
      self.wake.wait_until(lock, std::chrono::steady_clock::now() + rest);
    }
    self.blocked = false;
  }
}

bool Dispatcher::HelpedWait(Waiter& self, WaitHelper& helper, ApcQueue& apcs, std::unique_lock<std::mutex>& lock,
                            int64_t rest) {
  if (!apcs.helpWake_) apcs.helpWake_ = std::make_unique<platform::StopSignal>();
  platform::StopSignal& wake = *apcs.helpWake_;
  if (wake.Ready() == platform::kNoWaitable) return false;
  self.helpWake = &wake;
  self.roused = false;
  lock.unlock();
  // Rounded up: a helper's wait never ends before the deadline.
  const int timeoutMs =
      rest < 0 ? -1 : static_cast<int>(std::min<int64_t>((rest + kUnitsPerMs - 1) / kUnitsPerMs, INT32_MAX));
  const bool helped = helper.HelpWhileWaiting(wake.Ready(), timeoutMs);
  lock.lock();
  self.helpWake = nullptr;
  if (wake.Requested()) wake.Reset();
  // Whatever roused the waiter while the helper could not help is looked at
  // now, not slept through.
  return helped || self.roused;
}

void Dispatcher::QueueApc(const std::shared_ptr<ApcQueue>& target, std::function<void()> call) {
  {
    std::lock_guard queueLock(target->mutex_);
    if (target->alive_) {
      target->calls_.push_back(std::move(call));
      call = nullptr;
    }
  }
  if (call) {
    call();
    return;
  }
  std::lock_guard lock(mutex_);
  for (Waiter* w : waiters_) {
    if (w->apcs == target.get()) Rouse(w);
  }
}

std::vector<int64_t> Dispatcher::BlockedDeadlines() {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> deadlines;
  for (const Waiter* w : timedWaiters_) {
    // The epoch test leaves out threads that an advance has woken but that haven't yet rechecked
    // their deadline.
    if (w->blocked && w->epoch == epoch_) deadlines.push_back(w->deadline);
  }
  return deadlines;
}

void Dispatcher::WaitForBlockedTimedWaiters(size_t count) {
  std::unique_lock lock(mutex_);
  ackCv_.wait(lock, [&] {
    return static_cast<size_t>(std::count_if(timedWaiters_.begin(), timedWaiters_.end(), [this](const Waiter* w) {
             return w->blocked && w->epoch == epoch_;
           })) >= count;
  });
}

NTSTATUS KeWaitForSingleObject(DispatcherObject& object, const int64_t* timeout) {
  DispatcherObject* objects[] = {&object};
  return object.dispatcher()->Wait(objects, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(std::span<DispatcherObject* const> objects, WaitType type, const int64_t* timeout) {
  if (objects.empty()) return STATUS_INVALID_PARAMETER;
  return objects.front()->dispatcher()->Wait(objects, type, timeout);
}

NTSTATUS KeDelayExecutionThread(Kernel& kernel, int64_t interval) {
  // With no objects only the deadline can end this wait, though calls queued to the thread still
  // run during it.
  kernel.dispatcher().Wait({}, WaitAny, &interval);
  return STATUS_SUCCESS;
}

}  // namespace tarnoset::kernel
