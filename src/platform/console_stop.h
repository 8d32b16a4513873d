#pragma once
// Ctrl-C and termination of a console program, delivered as a waitable
// object instead of a handler, so that the wait for a run can ask it to stop
// and go on waiting until it has ended.

#include "platform/waits.h"

namespace tarnoset::platform {

// While this lives, Ctrl-C and termination requests no longer end the
// process: they make Waitable() ready. On POSIX, SIGINT and SIGTERM are
// blocked for this thread and every thread started meanwhile (make it before
// the run starts, so the worker inherits the mask). One at a time.
class ConsoleStop {
 public:
  ConsoleStop();
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

  // False when the system gave no way to watch for the requests.
  bool Watching() const { return native_ != kNone; }
  Waitable Ready() const { return native_; }
  // Takes the request that made Ready() ready, so that the next one can be
  // seen.
  void Take();

 private:
  static constexpr Waitable kNone = -1;
  Waitable native_ = kNone;
  alignas(8) unsigned char saved_[128];  // the signal mask before (POSIX)
};

}  // namespace tarnoset::platform
