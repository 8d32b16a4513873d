#include "core/message_pump.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace tarnoset {
namespace {

std::atomic<int> g_pumped{0};
void CountingPump() { ++g_pumped; }

class MessagePumpTest : public ::testing::Test {
 protected:
  void SetUp() override { g_pumped = 0; }
  void TearDown() override { InstallMessagePump(nullptr); }
};

TEST_F(MessagePumpTest, WithoutAPumpNothingHappens) {
  PumpMessages();
  PumpAndSleep(0);
  EXPECT_EQ(g_pumped, 0);
}

TEST_F(MessagePumpTest, PumpsOnlyOnTheGuiThread) {
  InstallMessagePump(&CountingPump);
  PumpMessages();
  PumpAndSleep(1);
  EXPECT_EQ(g_pumped, 2);

  // A worker's waits must not run the window's events.
  std::thread worker([] {
    PumpMessages();
    PumpAndSleep(1);
  });
  worker.join();
  EXPECT_EQ(g_pumped, 2);
}

TEST_F(MessagePumpTest, RemovedPumpStopsPumping) {
  InstallMessagePump(&CountingPump);
  InstallMessagePump(nullptr);
  PumpMessages();
  EXPECT_EQ(g_pumped, 0);
}

TEST_F(MessagePumpTest, InstallingFromAnotherThreadMovesTheGuiThread) {
  std::thread gui([] {
    InstallMessagePump(&CountingPump);
    PumpMessages();
  });
  gui.join();
  PumpMessages();  // this thread is no longer the GUI thread
  EXPECT_EQ(g_pumped, 1);
}

}  // namespace
}  // namespace tarnoset
