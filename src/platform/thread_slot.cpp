#include "platform/thread_slot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarnoset::platform {

// The system's side, in posix/ and win32/.
uint32_t NewThreadKey(ThreadSlot::EndCall atEnd);
void* ThreadKeyValue(uint32_t key);
void SetThreadKeyValue(uint32_t key, void* value);

namespace {

// Every slot made, for exit(): neither a pthread key's destructor nor a
// fiber-local callback runs for the thread that calls it.
constexpr size_t kMaxSlots = 16;
std::array<std::atomic<ThreadSlot*>, kMaxSlots> slots{};
std::atomic<size_t> slotCount{0};

void EndAtExit() { ThreadSlot::EndCallingThread(); }

}  // namespace

ThreadSlot::ThreadSlot(EndCall atEnd) : atEnd_(atEnd), key_(NewThreadKey(atEnd)) {
  const size_t index = slotCount.fetch_add(1);
  if (index >= kMaxSlots) {
    std::fputs("tarnoset: too many thread slots\n", stderr);
    std::abort();
  }
  slots[index].store(this);
  if (index == 0) std::atexit(EndAtExit);
}

void* ThreadSlot::Get() const { return ThreadKeyValue(key_); }

void ThreadSlot::Set(void* value) { SetThreadKeyValue(key_, value); }

void ThreadSlot::EndCallingThread() {
  const size_t count = std::min(slotCount.load(), kMaxSlots);
  for (size_t i = 0; i < count; ++i) {
    ThreadSlot* slot = slots[i].load();
    if (slot == nullptr) continue;
    void* value = slot->Get();
    if (value == nullptr) continue;
    slot->Set(nullptr);
    slot->atEnd_(value);
  }
}

}  // namespace tarnoset::platform
