// The per-thread value whose end call runs as its thread ends.

#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tarnoset::platform {
namespace {

struct Ended {
  int value;
  std::thread::id on;
};
std::mutex endedMutex;
std::vector<Ended> ended;

void RecordEnd(void* value) {
  std::lock_guard lock(endedMutex);
  ended.push_back({*static_cast<int*>(value), std::this_thread::get_id()});
}

ThreadSlot& Slot() {
  static ThreadSlot slot(&RecordEnd);
  return slot;
}

TEST(ThreadSlot, EachThreadsLastValueEndsOnThatThreadAsItEnds) {
  int values[] = {1, 2, 3};
  struct Case {
    const char* what;
    std::vector<int*> set;  // in order; the last one is held at the end
    std::vector<int> wantEnded;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"one value", {&values[0]}, {1}},
      {"replaced", {&values[0], &values[1]}, {2}},
      {"cleared", {&values[2], nullptr}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ended.clear();
    std::thread worker([&] {
      EXPECT_EQ(Slot().Get(), nullptr);
      for (int* v : c.set) Slot().Set(v);
      if (!c.set.empty()) {
        EXPECT_EQ(Slot().Get(), c.set.back());
      }
    });
    const std::thread::id workerId = worker.get_id();
    worker.join();
    std::vector<int> got;
    for (const Ended& e : ended) {
      got.push_back(e.value);
      EXPECT_EQ(e.on, workerId);
    }
    EXPECT_EQ(got, c.wantEnded);
  }
  // The main thread's own value is its own.
  EXPECT_EQ(Slot().Get(), nullptr);
}

}  // namespace
}  // namespace tarnoset::platform
