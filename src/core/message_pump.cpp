#include "core/message_pump.h"

#include <atomic>
#include <thread>

#include "common/tick.h"

namespace tarnoset {
namespace {

// The thread id is stored before the pump and read after it, so a thread
// that sees the pump also sees whose it is.
std::atomic<std::thread::id> g_guiThread{};
std::atomic<MessagePump> g_pump{nullptr};

}  // namespace

void InstallMessagePump(MessagePump pump) {
  g_pump.store(nullptr, std::memory_order_release);
  g_guiThread.store(pump ? std::this_thread::get_id() : std::thread::id(), std::memory_order_release);
  g_pump.store(pump, std::memory_order_release);
}

void PumpMessages() {
  const MessagePump pump = g_pump.load(std::memory_order_acquire);
  if (pump && g_guiThread.load(std::memory_order_acquire) == std::this_thread::get_id()) pump();
}

void PumpAndSleep(uint32_t ms) {
  PumpMessages();
  SleepMs(ms);
}

}  // namespace tarnoset
