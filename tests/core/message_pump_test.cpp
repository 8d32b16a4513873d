/*
 * Checks that a pump runs its function just on the thread that installed it, and that each pump
 * keeps its own function. The tests count the runs through a shared counter.
 */
#include "core/message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnoset {
namespace {

class MessagePumpTest : public ::testing::Test {
 protected:
  MessagePump pump_;
  // Atomic because the function may run on a second thread in these tests.
  std::atomic<int> pumped_{0};
  MessagePump::Function Counting() {
    return [this] { ++pumped_; };
  }
};

TEST_F(MessagePumpTest, WithoutAPumpNothingHappens) {
  pump_.PumpMessages();
  pump_.PumpAndSleep(0);
  EXPECT_EQ(pumped_, 0);
}

TEST_F(MessagePumpTest, PumpsOnlyOnTheGuiThread) {
  pump_.Install(Counting());
  pump_.PumpMessages();
  pump_.PumpAndSleep(1);
  // One run from each call: PumpAndSleep pumps as well as waiting.
  EXPECT_EQ(pumped_, 2);

  // A worker's waits must not run the window's events.
  std::thread worker([this] {
    pump_.PumpMessages();
    pump_.PumpAndSleep(1);
  });
  worker.join();
  EXPECT_EQ(pumped_, 2);
}

TEST_F(MessagePumpTest, RemovedPumpStopsPumping) {
  pump_.Install(Counting());
  pump_.Install(nullptr);
  pump_.PumpMessages();
  EXPECT_EQ(pumped_, 0);
}

// The thread that calls Install becomes the GUI thread, so the count stays at the one run made
// inside it.
TEST_F(MessagePumpTest, InstallingFromAnotherThreadMovesTheGuiThread) {
  std::thread gui([this] {
    pump_.Install(Counting());
    pump_.PumpMessages();
  });
  gui.join();
  pump_.PumpMessages();  // this thread is no longer the GUI thread
  EXPECT_EQ(pumped_, 1);
}

TEST_F(MessagePumpTest, PumpsOfTwoControllersAreSeparate) {
  MessagePump other;
  pump_.Install(Counting());
  other.PumpMessages();  // nothing installed there
  EXPECT_EQ(pumped_, 0);
  pump_.PumpMessages();
  EXPECT_EQ(pumped_, 1);
}

}  // namespace
}  // namespace tarnoset
