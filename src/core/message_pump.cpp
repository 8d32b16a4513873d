/*
 * Runs the window's event function only on the thread that installed it, with one mutex guarding
 * both the function and the thread id.
 */
#include "core/message_pump.h"

#include "common/tick.h"

namespace tarnoset {

void MessagePump::Install(Function pump) {
  std::lock_guard lock(mutex_);
  // Tested before the move below, which leaves pump in an unspecified state.
  guiThread_ = pump ? std::this_thread::get_id() : std::thread::id();
  pump_ = std::move(pump);
}

void MessagePump::PumpMessages() const {
  Function pump;
  {
    std::lock_guard lock(mutex_);
    if (!pump_ || guiThread_ != std::this_thread::get_id()) return;
    pump = pump_;
  }
  // Outside the lock: the events may install another pump.
  pump();
}

bool MessagePump::OnGuiThread() const {
  std::lock_guard lock(mutex_);
  return pump_ && guiThread_ == std::this_thread::get_id();
}

void MessagePump::PumpAndSleep(uint32_t ms) const {
  PumpMessages();
  SleepMs(ms);
}

}  // namespace tarnoset
