#pragma once
// What a thread about to sleep in a wait can do instead: read and end the
// transfers of the device it last started one on. A thread that starts a
// transfer and then waits for its end would otherwise sleep until the
// device's own reader thread, woken by the answer, wakes it in turn: two
// wake-ups per answer where one does.
//
// A device offers itself on the thread that starts a transfer; a wait (the
// driver model's dispatcher) asks the calling thread's helper to wait in its
// place. The helper never holds the caller for longer than asked, and ends
// its wait as soon as `wake` is ready, so whoever would have woken the
// sleeper wakes the helper instead.

#include <memory>

#include "platform/waits.h"

namespace tarnoset {

class WaitHelper {
 public:
  virtual ~WaitHelper() = default;
  // Waits in the caller's place until `wake` is ready, `timeoutMs` passes
  // (-1: no limit) or the helper has done work on the caller's thread (ended
  // a transfer, whose completion may be what the caller waits for). False
  // at once when it cannot help now (another thread reads the device, or it
  // has gone): the caller then sleeps as it would have. Called with no lock
  // of the caller's held: the work runs completions.
  virtual bool HelpWhileWaiting(platform::Waitable wake, int timeoutMs) = 0;
};

// The calling thread's helper: the one last offered on this thread, while
// it lives (nullptr otherwise).
std::shared_ptr<WaitHelper> CurrentWaitHelper();
// Makes `helper` the calling thread's helper. False (and nothing changes)
// within a NotWaitedHere: the answer of what the thread starts is then
// nobody's to read but the device's own reader thread.
bool OfferWaitHelper(const std::weak_ptr<WaitHelper>& helper);

// Within its scope, the calling thread does not wait for the transfers it
// starts, or not in a wait that asks a helper: a bus thread that starts a
// transfer and goes back to its queue, a wait on a plain condition.
class NotWaitedHere {
 public:
  NotWaitedHere();
  ~NotWaitedHere();
  NotWaitedHere(const NotWaitedHere&) = delete;
  NotWaitedHere& operator=(const NotWaitedHere&) = delete;
};

}  // namespace tarnoset
