#include "kernel/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_helper.h"
#include "kernel/kernel.h"
#include "platform/waits.h"

namespace tarnoset::kernel {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  // The clock comes before the kernel, which is given its address: members are built in this order
  // and destroyed in reverse.
  ManualClock clock;
  Kernel kernel{KernelOptions{&clock}};
};

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSet) {
  Event event(kernel, NotificationEvent, false);
  std::atomic<int> released{0};
  std::thread a([&] {
    KeWaitForSingleObject(event, nullptr);
    ++released;
  });
  std::thread b([&] {
    KeWaitForSingleObject(event, nullptr);
    ++released;
  });
  // Set returns the state before the call, hence false. The threads may reach their wait before or
  // after this line, and both get through because the event stays set.
  EXPECT_FALSE(event.Set());
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(event.Read());
  event.Clear();
  EXPECT_FALSE(event.Read());
}

TEST_F(DispatcherTest, NotificationEventSetAndClearedAtOnceStillReleasesEveryWaiter) {
  Event event(kernel, NotificationEvent, false);
  std::atomic<int> released{0};
  auto wait = [&] {
    // The limit is there so that the dispatcher counts these threads as timed waiters. The manual
    // clock stands still in this test, so it does not run out.
    const int64_t limit = RelativeMs(1000);
    if (KeWaitForSingleObject(event, &limit) == STATUS_WAIT_0) ++released;
  };
  std::thread a(wait);
  std::thread b(wait);
  // Both threads must be blocked before the pulse. One that came later would find the event
  // cleared and wait on a clock that nobody advances, and the join would hang.
  kernel.dispatcher().WaitForBlockedTimedWaiters(2);
  event.Set();
  event.Clear();
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  // A later waiter does not see the pulse.
  const int64_t poll = 0;
  EXPECT_EQ(KeWaitForSingleObject(event, &poll), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterAndClearsItself) {
  Event event(kernel, SynchronizationEvent, true);
  // A limit of zero tests the object and returns at once. The first poll uses up the signal, so
  // the second one times out.
  const int64_t poll = 0;
  EXPECT_EQ(KeWaitForSingleObject(event, &poll), STATUS_WAIT_0);
  EXPECT_FALSE(event.Read());
  EXPECT_EQ(KeWaitForSingleObject(event, &poll), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAnyReportsTheLowestSignalledIndexAndWaitAllNeedsEvery) {
  Event first(kernel, NotificationEvent, false);
  Event second(kernel, NotificationEvent, true);
  Event third(kernel, NotificationEvent, true);
  DispatcherObject* objects[] = {&first, &second, &third};
  const int64_t poll = 0;
  // Objects 1 and 2 are both set, and the lower index is reported. Once the first event is set as
  // well, the answer becomes index 0.
  EXPECT_EQ(KeWaitForMultipleObjects(objects, WaitAny, &poll), STATUS_WAIT_0 + 1);
  EXPECT_EQ(KeWaitForMultipleObjects(objects, WaitAll, &poll), STATUS_TIMEOUT);
  first.Set();
  EXPECT_EQ(KeWaitForMultipleObjects(objects, WaitAny, &poll), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForMultipleObjects(objects, WaitAll, &poll), STATUS_WAIT_0);
}

TEST_F(DispatcherTest, RelativeLimitRunsOutExactlyAtItsDeadlineOfTheManualClock) {
  Event never(kernel, NotificationEvent, false);
  // STATUS_PENDING stands for "not returned yet", as the wait ends here with another status.
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  const int64_t start = clock.Now();
  std::thread waiter([&] {
    const int64_t limit = RelativeMs(300000);  // 300 s
    result = KeWaitForSingleObject(never, &limit);
  });
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);
  // The relative limit has been turned into an absolute deadline: the start time plus 300000 ms in
  // clock units.
  ASSERT_EQ(kernel.dispatcher().BlockedDeadlines(), std::vector<int64_t>{start + 300000 * kUnitsPerMs});
  clock.AdvanceMs(299999);
  // Advance returns once the waiter has seen the new time: it is still blocked.
  EXPECT_EQ(result, STATUS_PENDING);
  EXPECT_EQ(kernel.dispatcher().BlockedDeadlines().size(), 1u);
  clock.AdvanceMs(1);
  waiter.join();
  EXPECT_EQ(result, STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SignalEndsATimedWaitBeforeItsLimit) {
  Event event(kernel, NotificationEvent, false);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    const int64_t limit = RelativeMs(5100);
    result = KeWaitForSingleObject(event, &limit);
  });
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);
  event.Set();
  waiter.join();
  EXPECT_EQ(result, STATUS_WAIT_0);
}

TEST(DispatcherSystemClock, ShortRealLimitRunsOut) {
  Kernel kernel;
  Event never(kernel, NotificationEvent, false);
  const int64_t limit = RelativeMs(5);
  EXPECT_EQ(KeWaitForSingleObject(never, &limit), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, ApcQueuedToAWaitingThreadRunsOnThatThread) {
  Event done(kernel, NotificationEvent, false);
  std::shared_ptr<ApcQueue> target;
  std::thread::id ranOn;
  Event ready(kernel, NotificationEvent, false);
  std::thread waiter([&] {
    target = CurrentApcQueue();
    // The queue is stored before the event is set, so the main thread reads target after it was
    // written.
    ready.Set();
    // This wait has no limit and ends when the queued call, run inside it, sets done.
    KeWaitForSingleObject(done, nullptr);
  });
  KeWaitForSingleObject(ready, nullptr);
  // The id is taken before the join, since a joined thread object no longer has one.
  const std::thread::id waiterId = waiter.get_id();
  kernel.dispatcher().QueueApc(target, [&] {
    ranOn = std::this_thread::get_id();
    done.Set();
  });
  waiter.join();
  EXPECT_EQ(ranOn, waiterId);
}

TEST_F(DispatcherTest, ApcForAThreadThatHasEndedRunsOnTheQueuingThread) {
  std::shared_ptr<ApcQueue> target;
  // The join makes sure the thread has ended, while the shared pointer keeps its queue alive.
  // QueueApc must then run the call before it returns, as no thread is left to do so.
  std::thread([&] { target = CurrentApcQueue(); }).join();
  bool ran = false;
  kernel.dispatcher().QueueApc(target, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Workers that end while calls wait in their queues: each runs its own calls
// as it ends, on itself, and a call queued after that runs at once.
TEST_F(DispatcherTest, CallsQueuedToAThreadRunOnItAsItEnds) {
  constexpr int kWorkers = 8;
  constexpr int kCalls = 3;
  constexpr size_t kSizes = 64;
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    std::promise<std::shared_ptr<ApcQueue>> queue;
    std::promise<void> queued;
    std::vector<std::thread::id> ranOn;
    std::vector<std::vector<char>> kept;
    ranOn.reserve(kCalls + 1);
    kept.reserve(kCalls * kSizes);
    std::thread worker([&] {
      queue.set_value(CurrentApcQueue());
      // Not a kernel wait: the calls must still be waiting when it ends.
      queued.get_future().wait();
    });
    const std::shared_ptr<ApcQueue> target = queue.get_future().get();
    for (int c = 0; c < kCalls; ++c) {
      kernel.dispatcher().QueueApc(target, [&] {
        ranOn.push_back(std::this_thread::get_id());
        // As completions do, the calls take memory: any the ending thread
        // gave back too early is taken again at once, and filled.
        for (size_t size = kSizes; size > 0; --size) kept.emplace_back(size, '\xa5');
      });
    }
    EXPECT_TRUE(ranOn.empty());
    const std::thread::id workerId = worker.get_id();
    queued.set_value();
    worker.join();
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(kCalls, workerId));
    // The ended thread has let go of its queue.
    EXPECT_EQ(target.use_count(), 1);
    kernel.dispatcher().QueueApc(target, [&] { ranOn.push_back(std::this_thread::get_id()); });
    ASSERT_EQ(ranOn.size(), static_cast<size_t>(kCalls + 1));
    EXPECT_EQ(ranOn.back(), std::this_thread::get_id());
  }
}

TEST(TimeFields, SplitsSystemTimeIntoCalendarFields) {
  struct Case {
    int64_t time;
    TimeFields want;
  };
  // Time counts units of 100 ns from the start of 1601. Day 59 after 1 January 2024 is 29 February
  // (31 + 28 = 59). For 2000, 399 years hold 96 leap days, and another 365 days lead to 31
  // December. Weekday 0 is Sunday.
  const Case cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
      {ManualClock::kDefaultSystemTime, {2024, 1, 1, 0, 0, 0, 0, 1}},
      // 2024-02-29 13:45:30.250, a Thursday.
      {ManualClock::kDefaultSystemTime + ((59LL * 86400 + 13 * 3600 + 45 * 60 + 30) * 1000 + 250) * 10000,
       {2024, 2, 29, 13, 45, 30, 250, 4}},
      // 2000-12-31 23:59:59.999, a Sunday (the leap day of a century year counts).
      {(((2000 - 1601) * 365LL + 96 + 365) * 86400 + 86399) * 10000000 + 9990000, {2000, 12, 31, 23, 59, 59, 999, 0}},
  };
  for (const Case& c : cases) {
    const TimeFields got = RtlTimeToTimeFields(c.time);
    EXPECT_EQ(std::vector<int>(
                  {got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Milliseconds, got.Weekday}),
              std::vector<int>({c.want.Year, c.want.Month, c.want.Day, c.want.Hour, c.want.Minute, c.want.Second,
                                c.want.Milliseconds, c.want.Weekday}))
        << c.time;
  }
}

// Waits in the waiting thread's place as a device's reader does: `step` is
// what one call does (block on the wake-up, run a completion, refuse).
class ScriptedHelper final : public WaitHelper {
 public:
  explicit ScriptedHelper(std::function<bool(platform::Waitable, int)> step) : step_(std::move(step)) {}
  bool HelpWhileWaiting(platform::Waitable wake, int timeoutMs) override {
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      timeouts_.push_back(timeoutMs);
    }
    return step_(wake, timeoutMs);
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<int> Timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::function<bool(platform::Waitable, int)> step_;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
  std::vector<int> timeouts_;
};

// Blocks on the wake-up (for at most `limitMs`); true when it came.
bool AwaitWake(platform::Waitable wake, int limitMs) {
  bool ready = false;
  return platform::WaitForAny(&wake, 1, limitMs, &ready) && ready;
}

class HelpedWaitTest : public ::testing::Test {
 protected:
  Kernel kernel{KernelOptions{}};
};

// Whatever can end the wait reaches a helper that waits in the thread's
// place: a signalled object, and a call queued for the thread.
TEST_F(HelpedWaitTest, WhatEndsTheWaitWakesTheHelperWaitingInItsPlace) {
  enum class Rouser { kEventSet, kQueuedCall };
  for (const Rouser rouser : {Rouser::kEventSet, Rouser::kQueuedCall}) {
    SCOPED_TRACE(rouser == Rouser::kEventSet ? "event set" : "call queued");
    Event event(kernel, NotificationEvent, false);
    std::promise<void> helping;
    std::atomic<bool> woken{false};
    auto helper = std::make_shared<ScriptedHelper>([&](platform::Waitable wake, int) {
      if (!woken) {
        helping.set_value();
        woken = AwaitWake(wake, 10000);
      }
      return true;
    });
    std::promise<std::shared_ptr<ApcQueue>> queue;
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] {
      queue.set_value(CurrentApcQueue());
      OfferWaitHelper(helper);
      status = KeWaitForSingleObject(event, nullptr);
    });
    const std::shared_ptr<ApcQueue> waiterQueue = queue.get_future().get();
    helping.get_future().wait();
    if (rouser == Rouser::kEventSet) {
      event.Set();
    } else {
      kernel.dispatcher().QueueApc(waiterQueue, [&event] { event.Set(); });
    }
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_TRUE(woken);
    const std::vector<std::thread::id> threads = helper->Threads();
    ASSERT_FALSE(threads.empty());
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
}

// The helper's work ends the wait on the waiting thread itself: no wake-up
// is raised for it, and the helper is not asked again.
TEST_F(HelpedWaitTest, ACompletionTheHelperRunsEndsTheWaitWithoutAWakeUp) {
  Event event(kernel, SynchronizationEvent, false);
  bool wakeRaised = true;
  std::shared_ptr<ScriptedHelper> helper;
  helper = std::make_shared<ScriptedHelper>([&](platform::Waitable wake, int) {
    event.Set();
    wakeRaised = platform::IsReady(wake);
    return true;
  });
  OfferWaitHelper(helper);
  EXPECT_EQ(KeWaitForSingleObject(event, nullptr), STATUS_WAIT_0);
  EXPECT_FALSE(wakeRaised);
  EXPECT_EQ(helper->Threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
  // A synchronization event that released the wait is clear again.
  EXPECT_FALSE(event.Read());
}

// A helper that cannot help now (another thread reads the device) leaves
// the wait to sleep as it would have: asked once, no spinning.
TEST_F(HelpedWaitTest, AHelperThatCannotHelpLeavesTheThreadToSleep) {
  Event event(kernel, NotificationEvent, false);
  std::promise<void> asked;
  auto helper = std::make_shared<ScriptedHelper>([&](platform::Waitable, int) {
    asked.set_value();
    return false;
  });
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    OfferWaitHelper(helper);
    status = KeWaitForSingleObject(event, nullptr);
  });
  asked.get_future().wait();
  event.Set();
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0);
  EXPECT_EQ(helper->Threads().size(), 1u);
}

// A timed wait hands the helper what is left of its time, never less, and
// ends with STATUS_TIMEOUT once the time has passed.
TEST_F(HelpedWaitTest, ATimedWaitGivesTheHelperItsTimeAndTimesOut) {
  Event event(kernel, NotificationEvent, false);
  auto helper = std::make_shared<ScriptedHelper>([](platform::Waitable wake, int timeoutMs) {
    AwaitWake(wake, timeoutMs);
    return true;
  });
  OfferWaitHelper(helper);
  const int64_t limit = RelativeMs(30);
  EXPECT_EQ(KeWaitForSingleObject(event, &limit), STATUS_TIMEOUT);
  const std::vector<int> timeouts = helper->Timeouts();
  ASSERT_FALSE(timeouts.empty());
  EXPECT_GT(timeouts[0], 0);
  EXPECT_LE(timeouts[0], 30);
  for (const int t : timeouts) EXPECT_GE(t, 0);
}

// Under a manual clock time passes only when a test moves it: no helper
// stands in for a wait.
TEST_F(HelpedWaitTest, AManualClockAsksNoHelper) {
  ManualClock clock;
  Kernel manual{KernelOptions{&clock}};
  Event event(manual, NotificationEvent, false);
  auto helper = std::make_shared<ScriptedHelper>([](platform::Waitable, int) { return true; });
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    OfferWaitHelper(helper);
    const int64_t limit = RelativeMs(1000);
    status = KeWaitForSingleObject(event, &limit);
  });
  manual.dispatcher().WaitForBlockedTimedWaiters(1);
  event.Set();
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0);
  EXPECT_TRUE(helper->Threads().empty());
}

TEST(WaitHelperOffer, TheLastOfferLivingIsTheThreadsHelperButNotWhereNothingIsWaitedFor) {
  std::thread([] {
    EXPECT_EQ(CurrentWaitHelper(), nullptr);
    auto first = std::make_shared<ScriptedHelper>([](platform::Waitable, int) { return true; });
    auto second = std::make_shared<ScriptedHelper>([](platform::Waitable, int) { return true; });
    EXPECT_TRUE(OfferWaitHelper(first));
    EXPECT_EQ(CurrentWaitHelper(), first);
    {
      const NotWaitedHere outer;
      {
        const NotWaitedHere inner;
        EXPECT_FALSE(OfferWaitHelper(second));
      }
      EXPECT_FALSE(OfferWaitHelper(second));
      EXPECT_EQ(CurrentWaitHelper(), first);
    }
    EXPECT_TRUE(OfferWaitHelper(second));
    EXPECT_EQ(CurrentWaitHelper(), second);
    // Each thread has its own.
    std::thread([] { EXPECT_EQ(CurrentWaitHelper(), nullptr); }).join();
    second.reset();
    EXPECT_EQ(CurrentWaitHelper(), nullptr);
  }).join();
}

}  // namespace
}  // namespace tarnoset::kernel
