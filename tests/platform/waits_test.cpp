// The waits every link and front end blocks in, on the system's own objects.
#include "platform/waits.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/stop_signal.h"

namespace tarnoset::platform {
namespace {

TEST(Waits, StopSignalIsReadyFromRequestUntilReset) {
  StopSignal stop;
  ASSERT_NE(stop.Ready(), kNoWaitable);
  EXPECT_FALSE(IsReady(stop.Ready()));
  stop.Request();
  EXPECT_TRUE(stop.Requested());
  // Seen by every look, not taken by the first.
  EXPECT_TRUE(IsReady(stop.Ready()));
  EXPECT_TRUE(IsReady(stop.Ready()));
  stop.Reset();
  EXPECT_FALSE(stop.Requested());
  EXPECT_FALSE(IsReady(stop.Ready()));
}

TEST(Waits, ARequestFromAnotherThreadEndsAWaitWithoutLimit) {
  StopSignal stop;
  StopSignal other;
  bool ready[2] = {};
  bool found = false;
  std::thread waiter([&] {
    const Waitable items[2] = {other.Ready(), stop.Ready()};
    found = WaitForAny(items, 2, -1, ready);
  });
  stop.Request();
  waiter.join();
  EXPECT_TRUE(found);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
}

TEST(Waits, WaitForAnyNamesEveryReadyItemAndNeverAMissingOne) {
  StopSignal a;
  StopSignal b;
  StopSignal quiet;
  a.Request();
  b.Request();
  const Waitable items[4] = {kNoWaitable, a.Ready(), quiet.Ready(), b.Ready()};
  bool ready[4] = {true, false, true, false};
  EXPECT_TRUE(WaitForAny(items, 4, 0, ready));
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_FALSE(ready[2]);
  EXPECT_TRUE(ready[3]);
}

TEST(Waits, NothingReadyWithinTheTimeIsNoneFound) {
  StopSignal quiet;
  const Waitable items[2] = {quiet.Ready(), kNoWaitable};
  bool ready[2] = {true, true};
  EXPECT_FALSE(WaitForAny(items, 2, 10, ready));
  EXPECT_FALSE(ready[0]);
  EXPECT_FALSE(ready[1]);
  EXPECT_FALSE(IsReady(kNoWaitable));

  WaitItem item{quiet.Ready()};
  item.got = WaitItem::kFailed;
  EXPECT_EQ(WaitForItems(&item, 1, 10), 0);
  EXPECT_EQ(item.got, 0);
}

TEST(Waits, WaitForItemsEndsOnTheStopBesideAQuietObject) {
  // As a link waits on its device and the run's stop: the stop, requested
  // from another thread, ends the wait and is the one reported.
  StopSignal device;
  StopSignal stop;
  WaitItem items[3] = {{device.Ready()}, {kNoWaitable}, {stop.Ready()}};
  int result = -2;
  std::thread waiter([&] { result = WaitForItems(items, 3, -1); });
  stop.Request();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(items[0].got, 0);
  EXPECT_EQ(items[1].got, 0);
  EXPECT_EQ(items[2].got, WaitItem::kReadable);
}

}  // namespace
}  // namespace tarnoset::platform
