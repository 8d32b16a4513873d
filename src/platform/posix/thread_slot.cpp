#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/thread_slot.h"

namespace tarnoset::platform {

// glibc runs a key's destructor after the thread's thread_local objects are
// destroyed, with the key's value already cleared.
uint32_t NewThreadKey(ThreadSlot::EndCall atEnd) {
  pthread_key_t key;
  if (pthread_key_create(&key, atEnd) != 0) {
    std::fputs("tarnoset: no thread key left\n", stderr);
    std::abort();
  }
  return static_cast<uint32_t>(key);
}

void* ThreadKeyValue(uint32_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

void SetThreadKeyValue(uint32_t key, void* value) { pthread_setspecific(static_cast<pthread_key_t>(key), value); }

}  // namespace tarnoset::platform
