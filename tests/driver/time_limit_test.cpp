// UsbSubmitSync's time limit of (ReadTimeout + 1) tenths of a second on the
// kernel's clock, and IOCTL_ABORT_COM from a second thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "orvask_fixture.h"

namespace tarnoset::orvask::test {
namespace {

using namespace kernel;

// Runs requests against a clock that moves only when a test advances it. A request that has to
// wait is sent from a second thread; the test waits until that thread is blocked, then advances
// the clock or aborts, and joins it before reading the reply.
class TimeLimit : public OrvaskTest {
 protected:
  void SetUp() override {
    OrvaskTest::SetUp();
    Plug();
    handle = Open();
  }
  void TearDown() override {
    // The handle is closed while the driver is still loaded, since the base class unloads it and
    // then expects an empty pool.
    handle.Close();
    OrvaskTest::TearDown();
  }
  Reply Call(uint32_t code, std::vector<uint8_t> in = {}, size_t out = 0) { return Ioctl(handle, code, in, out); }
  std::vector<uint8_t> Dnload() { return DfuTransferInput(0, Config(), std::vector<uint8_t>{1, 2, 3, 4}); }
  // The next DNLOAD is never answered; returns the request count at which the
  // device will have it.
  uint64_t SilentDnload() {
    device->AddFault({sim::DfuFault::Action::kNoAnswer, DFU_DNLOAD, true, 0, 1});
    // Requests() is a running total, so this must be read before the download is sent.
    return device->Requests() + 1;
  }

  // Blocks until a thread waits with exactly this deadline; a fatal failure
  // when none does within 10 s of real time (callers wrap it in
  // ASSERT_NO_FATAL_FAILURE).
  void WaitForDeadline(int64_t deadline) {
    // Real time is used because the manual clock stands still while this loop runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Waiting(deadline)) {
      if (std::chrono::steady_clock::now() > limit) FAIL() << "no thread waits with the deadline " << deadline;
      std::this_thread::yield();
    }
  }
  bool Waiting(int64_t deadline) {
    const std::vector<int64_t> deadlines = kernel().dispatcher().BlockedDeadlines();
    return std::find(deadlines.begin(), deadlines.end(), deadline) != deadlines.end();
  }

  FileHandle handle;
};

TEST_F(TimeLimit, SilentDeviceIsGivenUpAfterReadTimeoutPlusOneTenths) {
  struct Case {
    uint8_t timeout;
    int64_t limitMs;
  };
  // The limit is (timeout + 1) * 100 ms: 1 gives 200 and 255 gives 25600, so the sum must not wrap
  // in a byte. A timeout of 0 behaves like 50, which gives 5100.
  const Case cases[] = {{1, 200}, {0, 5100}, {50, 5100}, {255, 25600}};
  for (const Case& c : cases) {
    ASSERT_EQ(Call(IOCTL_SET_READ_TIMEOUT, {c.timeout}).status, STATUS_SUCCESS);
    const uint64_t received = SilentDnload();
    kernel().ClearDebuggerOutput();
    // The clock does not move before the request is sent, so its deadline can be computed exactly
    // in advance.
    const int64_t deadline = clock.Now() + c.limitMs * kUnitsPerMs;
    Reply reply;
    // done is atomic because it is read while the caller may still run; reply is read after the
    // join.
    std::atomic<bool> done{false};
    std::thread caller([&] {
      reply = Call(IOCTL_DFU_DNLOAD, Dnload());
      done = true;
    });
    ASSERT_NO_FATAL_FAILURE(WaitForDeadline(deadline));
    WaitForDeviceRequests(received);
    // One millisecond short of the limit, 199 of 200 in the first case, the request must still
    // wait; the next one ends it.
    clock.AdvanceMs(c.limitMs - 1);
    EXPECT_TRUE(Waiting(deadline)) << int(c.timeout);
    EXPECT_FALSE(done);
    clock.AdvanceMs(1);
    caller.join();
    EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL) << int(c.timeout);
    EXPECT_EQ(reply.bytes, 0u);
    EXPECT_NE(Debugger().find("\nTimeOut Trigged"), std::string::npos);
    // The cancelled request has left the device; the next one goes through.
    EXPECT_EQ(Call(IOCTL_DFU_GETSTATE, Config(), 1).bytes, 1u);
  }
}

TEST_F(TimeLimit, AbortFromASecondThreadEndsTheWaitingRequest) {
  const uint64_t received = SilentDnload();
  const int64_t deadline = clock.Now() + 5100 * kUnitsPerMs;
  Reply reply;
  std::thread caller([&] { reply = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  // An abort sent before the request waits would not end it, so the test first sees it blocked.
  // The clock stays still here, which leaves the abort as the one thing that can end it.
  ASSERT_NO_FATAL_FAILURE(WaitForDeadline(deadline));
  WaitForDeviceRequests(received);
  const Reply abort = Call(IOCTL_ABORT_COM);
  caller.join();
  EXPECT_EQ(abort.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(reply.bytes, 0u);
  const std::string debugger = Debugger();
  EXPECT_NE(debugger.find("\nIOCTL_ABORT_COM : Abort inProgress USB communication"), std::string::npos);
  const size_t triggered = debugger.find("\nAbortEvent Trigged");
  ASSERT_NE(triggered, std::string::npos);
  // The search starts at the first message, so the order of the two is checked as well.
  EXPECT_NE(debugger.find("\nAbortEvent Finalized", triggered), std::string::npos);
  // The ended request has cleared the event, and the download below completes normally.
  EXPECT_FALSE(Ext()->AbortEvent.Read());
  EXPECT_EQ(Call(IOCTL_DFU_DNLOAD, Dnload()).bytes, 4u);
}

TEST_F(TimeLimit, AbortEndsEveryRequestWaitingAtThatMoment) {
  device->AddFault({sim::DfuFault::Action::kNoAnswer, DFU_DNLOAD, true, 0, 2});
  const int64_t deadline = clock.Now() + 5100 * kUnitsPerMs;
  Reply first, second;
  std::thread a([&] { first = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  std::thread b([&] { second = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  kernel().dispatcher().WaitForBlockedTimedWaiters(3);  // both requests and the trace writer
  const std::vector<int64_t> deadlines = kernel().dispatcher().BlockedDeadlines();
  // Both requests start at the same clock time and share one deadline, which tells them apart from
  // the trace writer.
  ASSERT_EQ(std::count(deadlines.begin(), deadlines.end(), deadline), 2);
  EXPECT_EQ(Call(IOCTL_ABORT_COM).status, STATUS_SUCCESS);
  a.join();
  b.join();
  EXPECT_EQ(first.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
}

TEST_F(TimeLimit, AbortWithNothingInProgressHasNoLastingEffect) {
  EXPECT_EQ(Call(IOCTL_ABORT_COM).status, STATUS_SUCCESS);
  // With no request to consume it, the event stays set, so the next request must not take it for
  // its own abort.
  EXPECT_TRUE(Ext()->AbortEvent.Read());
  // A slow answer: the request pends, and the old abort does not end it.
  device->AddFault({sim::DfuFault::Action::kDelay, DFU_DNLOAD, true, 0, 1, 300});
  Reply reply;
  std::thread caller([&] { reply = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  // This is the deadline of the delayed answer, not the request's own limit of 5100 ms, so
  // advancing 300 ms brings the answer in time.
  ASSERT_NO_FATAL_FAILURE(WaitForDeadline(clock.Now() + 300 * kUnitsPerMs));
  clock.AdvanceMs(300);
  caller.join();
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 4u);
}

TEST_F(TimeLimit, NewTimeoutAppliesToLaterRequestsOnly) {
  uint64_t received = SilentDnload();
  const int64_t deadline = clock.Now() + 5100 * kUnitsPerMs;
  Reply reply;
  std::thread caller([&] { reply = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  ASSERT_NO_FATAL_FAILURE(WaitForDeadline(deadline));
  WaitForDeviceRequests(received);
  EXPECT_EQ(Call(IOCTL_SET_READ_TIMEOUT, {1}).status, STATUS_SUCCESS);
  // 300 ms is past the new limit of 200 ms, yet the pending request keeps its old deadline. The
  // 4800 ms below complete its 5100.
  clock.AdvanceMs(300);
  EXPECT_TRUE(Waiting(deadline));
  clock.AdvanceMs(4800);
  caller.join();
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);

  received = SilentDnload();
  // A request sent after the change gets (1 + 1) * 100 ms.
  const int64_t shorter = clock.Now() + 200 * kUnitsPerMs;
  std::thread again([&] { reply = Call(IOCTL_DFU_DNLOAD, Dnload()); });
  ASSERT_NO_FATAL_FAILURE(WaitForDeadline(shorter));
  WaitForDeviceRequests(received);
  clock.AdvanceMs(200);
  again.join();
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace tarnoset::orvask::test
