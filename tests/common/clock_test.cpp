#include "common/stop_signal.h"
#include "common/tick.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace tarnoset {
namespace {

TEST(Tick, DifferencesWrapInUnsigned32Bits) {
  // A start tick just before the wrap still gives a small elapsed time.
  const uint32_t start = 0xFFFFFF00u;
  const uint32_t now = 0x00000100u;
  EXPECT_EQ(static_cast<uint32_t>(now - start), 0x200u);
  const uint32_t t0 = TickCount();
  SleepMs(5);
  EXPECT_GE(TicksSince(t0), 5u);
}

TEST(StopSignal, WakesPollAndResets) {
  StopSignal stop;
  pollfd p{stop.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  stop.Request();
  EXPECT_TRUE(stop.Requested());
  EXPECT_EQ(poll(&p, 1, 0), 1);
  stop.Reset();
  EXPECT_FALSE(stop.Requested());
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace tarnoset
