// Requests through a two-device stack: a lower driver that completes at once
// or holds requests for a worker thread (with a cancel routine), and an upper
// driver that forwards with completion routines.

#include "kernel/irp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"

namespace tarnoset::kernel {
namespace {

// All three codes use METHOD_BUFFERED, so output passes through the request's system buffer.
// LowerDispatch tests for kHold and kFail and completes other codes with success.
constexpr uint32_t kCompleteNow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kFail = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The mutex guards the held queue. Whoever takes a request out of it, the cancel routine or the
// test, becomes the one that completes it.
struct Lower {
  std::mutex mutex;
  std::deque<Irp*> held;
  std::vector<std::string> log;
};
// Dispatch and cancel routines are plain function pointers without a context argument, so they
// reach the fixture's state through this pointer, set in SetUp.
Lower* lower = nullptr;

void LowerCancel(DeviceObject*, Irp* irp) {
  {
    std::lock_guard lock(lower->mutex);
    auto it = std::find(lower->held.begin(), lower->held.end(), irp);
    // A request that is no longer queued has been taken by another thread, which will complete it.
    // Going on here would complete it twice.
    if (it == lower->held.end()) return;
    lower->held.erase(it);
    lower->log.push_back("cancelled");
  }
  // The lock is released by now, because completion runs the upper driver's routine and can wake
  // the caller.
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(DeviceObject*, Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (code == kHold) {
    // The pending mark and the cancel routine go in before the request is queued. Once the lock is
    // released another thread may complete it, so the request is not touched after push_back and
    // the returned status is a constant.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, &LowerCancel);
    std::lock_guard lock(lower->mutex);
    lower->held.push_back(irp);
    return STATUS_PENDING;
  }
  const NTSTATUS status = code == kFail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  // A failing request fills the buffer and sets Information too. This way the error test shows
  // that it is the status that keeps the output from being copied.
  if (irp->SystemBuffer != nullptr && stack->Parameters.DeviceIoControl.OutputBufferLength >= 2) {
    irp->SystemBuffer[0] = 0xAB;
    irp->SystemBuffer[1] = 0xCD;
    irp->IoStatus.Information = 2;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The status comes from the local variable, because the request may no longer exist after its
  // completion.
  return status;
}

// Upper driver: records its completion routine and, for requests it waits on
// itself, claims the request back.
struct Upper {
  bool claim = false;
  std::vector<std::string> calls;
  DeviceObject* lowerDevice = nullptr;
};
Upper* upper = nullptr;

NTSTATUS UpperCompletion(DeviceObject* device, Irp* irp, void* context) {
  upper->calls.push_back(std::string(static_cast<const char*>(context)) + (device != nullptr ? ":upper" : ":none"));
  // This status stops completion at the upper driver: the request stays allocated and its event
  // unset until IoCompleteRequest is called again.
  if (upper->claim) return STATUS_MORE_PROCESSING_REQUIRED;
  // A completion routine has to carry the pending mark up to its own stack location. Without it,
  // the levels above would not learn that the request was left pending below.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Forwards the request with a routine that runs on success, error and cancel. The next location is
// filled first, and then the routine is stored in it. The status of the lower driver,
// STATUS_PENDING included, is handed back unchanged.
NTSTATUS UpperDispatch(DeviceObject*, Irp* irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The tag is static because a held request runs the routine after this function has returned.
  static const char kTag[] = "done";
  IoSetCompletionRoutine(irp, &UpperCompletion, const_cast<char*>(kTag), true, true, true);
  return IoCallDriver(upper->lowerDevice, irp);
}

// A bus driver deletes the device of a handset that went away while the
// function driver's device is still attached to it; the function driver
// detaches from it afterwards. The deleted device must stay in memory until
// nothing is attached to it any more.
TEST(DeviceStack, ADeletedDeviceLivesUntilTheDeviceAboveItDetaches) {
  ManualClock clock;
  Kernel kernel{KernelOptions{&clock}};
  DriverObject* busDriver = kernel.CreateDriverObject("\\Driver\\Bus");
  DriverObject* functionDriver = kernel.CreateDriverObject("\\Driver\\Function");
  DeviceObject* pdo = nullptr;
  DeviceObject* fdo = nullptr;
  ASSERT_EQ(IoCreateDevice(busDriver, nullptr, "", FILE_DEVICE_UNKNOWN, 0, false, &pdo), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(functionDriver, nullptr, "", FILE_DEVICE_UNKNOWN, 0, false, &fdo), STATUS_SUCCESS);
  ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
  const size_t both = kernel.pool().Outstanding();

  IoDeleteDevice(pdo);
  EXPECT_EQ(kernel.pool().Outstanding(), both) << "the device below was freed while still attached";
  EXPECT_TRUE(pdo->Deleted());
  IoDetachDevice(pdo);
  EXPECT_LT(kernel.pool().Outstanding(), both);
  IoDeleteDevice(fdo);
  EXPECT_EQ(kernel.pool().Outstanding(), 0u);
}

class IrpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lower = &lowerState;
    upper = &upperState;
    DriverObject* lowerDriver = kernel.CreateDriverObject("\\Driver\\Lower");
    lowerDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &LowerDispatch;
    ASSERT_EQ(IoCreateDevice(lowerDriver, nullptr, "", FILE_DEVICE_UNKNOWN, 0, false, &bottom), STATUS_SUCCESS);
    DriverObject* upperDriver = kernel.CreateDriverObject("\\Driver\\Upper");
    upperDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &UpperDispatch;
    ASSERT_EQ(IoCreateDevice(upperDriver, nullptr, "\\Device\\Upper", FILE_DEVICE_UNKNOWN, 0, false, &top),
              STATUS_SUCCESS);
    upperState.lowerDevice = IoAttachDeviceToDeviceStack(top, bottom);
    ASSERT_EQ(upperState.lowerDevice, bottom);
    // Each device in the stack needs one location, so a request built for the top device must
    // carry two.
    ASSERT_EQ(top->StackSize, 2);
  }
  void TearDown() override {
    // The upper device is detached from the lower one before either is deleted. The pool check
    // then shows whether a test left a request or buffer allocated.
    IoDetachDevice(bottom);
    IoDeleteDevice(top);
    IoDeleteDevice(bottom);
    EXPECT_EQ(kernel.pool().Outstanding(), 0u);
    lower = nullptr;
    upper = nullptr;
  }

  // Sends `code` to the top of the stack the way a driver does: a built
  // request, then a wait when it pends.
  NTSTATUS Send(uint32_t code, uint8_t* output = nullptr, uint32_t outputLength = 0) {
    Event done(kernel, NotificationEvent, false);
    IoStatusBlock status;
    Irp* irp = IoBuildDeviceIoControlRequest(code, top, nullptr, 0, output, outputLength, false, &done, &status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The event and the status block live on this stack frame, so the function must not return
    // while the request is pending. A request that completes at once has filled the status before
    // IoCallDriver returns.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(done, nullptr);
    return status.Status;
  }

  ManualClock clock;
  Kernel kernel{KernelOptions{&clock}};
  Lower lowerState;
  Upper upperState;
  DeviceObject* bottom = nullptr;
  DeviceObject* top = nullptr;
};

TEST_F(IrpTest, SynchronousCompletionRunsTheRoutineAndCopiesTheOutput) {
  uint8_t out[4] = {0, 0, 0, 0};
  EXPECT_EQ(Send(kCompleteNow, out, sizeof out), STATUS_SUCCESS);
  EXPECT_EQ(upperState.calls, std::vector<std::string>{"done:upper"});
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
  // Information is 2, so two bytes are copied although the caller offered four.
  EXPECT_EQ(out[2], 0);
}

TEST_F(IrpTest, ErrorStatusReachesTheCallerAndNoOutputIsCopied) {
  uint8_t out[2] = {0, 0};
  EXPECT_EQ(Send(kFail, out, sizeof out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(upperState.calls.size(), 1u);
}

TEST_F(IrpTest, RequestCompletedOnAnotherThreadWakesTheWaiter) {
  NTSTATUS result = STATUS_PENDING;
  std::thread caller([&] { result = Send(kHold); });
  Irp* held = nullptr;
  // The caller's thread queues the request at some unknown moment, so this loop polls for it. The
  // lock is dropped in each round, or LowerDispatch could not get in to add it.
  while (held == nullptr) {
    std::lock_guard lock(lowerState.mutex);
    if (!lowerState.held.empty()) {
      held = lowerState.held.front();
      lowerState.held.pop_front();
    }
    if (held == nullptr) std::this_thread::yield();
  }
  // The request was taken off the queue and now belongs to this thread. Its cancel routine is
  // removed before it is completed, so that a cancel can no longer reach it.
  IoSetCancelRoutine(held, nullptr);
  held->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(held, IO_NO_INCREMENT);
  caller.join();
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(upperState.calls, std::vector<std::string>{"done:upper"});
}

TEST_F(IrpTest, CancelCallsTheCancelRoutineAndTheCallerSeesStatusCancelled) {
  Event done(kernel, NotificationEvent, false);
  IoStatusBlock status;
  Irp* irp = IoBuildDeviceIoControlRequest(kHold, top, nullptr, 0, nullptr, 0, false, &done, &status);
  ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  // The request is still ours to cancel until this thread waits again.
  EXPECT_TRUE(IoCancelIrp(irp));
  KeWaitForSingleObject(done, nullptr);
  EXPECT_EQ(status.Status, STATUS_CANCELLED);
  EXPECT_EQ(lowerState.log, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(upperState.calls, std::vector<std::string>{"done:upper"});
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
  upperState.claim = true;
  Event done(kernel, NotificationEvent, false);
  IoStatusBlock status;
  Irp* irp = IoBuildDeviceIoControlRequest(kFail, top, nullptr, 0, nullptr, 0, false, &done, &status);
  // The top location is the upper driver's: set it up the way IoCallDriver would.
  IoCallDriver(top, irp);
  // Claimed: the system has not finished the request.
  EXPECT_FALSE(done.Read());
  // The claimed request has not been freed, so its status can still be read and replaced.
  EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Completion resumes above the upper driver and does not run its routine again. As claim is
  // still true, a second run would claim the request once more and done would stay unset.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(done.Read());
  EXPECT_EQ(status.Status, STATUS_SUCCESS);
}

TEST_F(IrpTest, CompletionRoutineIsCalledOnlyForTheOutcomesItAskedFor) {
  struct Case {
    bool onSuccess, onError;
    uint32_t code;
    bool called;
  };
  // Each flag is tried with an outcome that matches it and with one that does not. For example, a
  // routine set for errors alone must stay silent for kCompleteNow.
  const Case cases[] = {
      {true, false, kCompleteNow, true},
      {true, false, kFail, false},
      {false, true, kFail, true},
      {false, true, kCompleteNow, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    Event done(kernel, NotificationEvent, false);
    IoStatusBlock status;
    Irp* irp = IoBuildDeviceIoControlRequest(c.code, bottom, nullptr, 0, nullptr, 0, false, &done, &status);
    IoSetCompletionRoutine(
        irp,
        [](DeviceObject*, Irp*, void* context) {
          // A lambda without captures can be passed as a function pointer, so the counter comes in
          // through the context argument.
          ++*static_cast<int*>(context);
          return STATUS_SUCCESS;
        },
        &calls, c.onSuccess, c.onError, false);
    // Built for `bottom` with one location: the routine sits in it.
    IoCallDriver(bottom, irp);
    // Both codes complete before IoCallDriver returns, so the count is final here without a wait.
    EXPECT_EQ(calls, c.called ? 1 : 0) << c.onSuccess << c.onError << c.code;
  }
}

TEST_F(IrpTest, BuildFailsCleanlyWithoutMemory) {
  // Makes one allocation with this tag fail. The last send, with the same arguments as the one
  // before, succeeds because that failure has been used up.
  kernel.pool().FailAllocations(MakeTag("Irp "), 0);
  EXPECT_EQ(Send(kCompleteNow), STATUS_INSUFFICIENT_RESOURCES);
  uint8_t out[2];
  // Here the request itself is allocated and its buffer is not. The build must free the request
  // again, which the pool check in TearDown verifies.
  kernel.pool().FailAllocations(MakeTag("IoSB"), 0);
  EXPECT_EQ(Send(kCompleteNow, out, sizeof out), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Send(kCompleteNow, out, sizeof out), STATUS_SUCCESS);
}

// A driver's own records, one per client address, found again only by it
// and only on that driver object.
TEST(DriverObjectExtension, OnePerClientAndDriver) {
  struct Record : DriverObjectExtension {
    int value = 0;
  };
  Kernel kernel;
  DriverObject* first = kernel.CreateDriverObject("\\Driver\\First");
  DriverObject* second = kernel.CreateDriverObject("\\Driver\\Second");
  // A client is known by the address of its variable, not by the value: both hold 0 and still
  // count as two clients.
  static const char kClient = 0, kOther = 0;
  auto record = std::make_unique<Record>();
  // The plain pointer is kept before ownership moves to the driver object. It shows later that the
  // refused second record did not replace the first.
  Record* kept = record.get();
  ASSERT_EQ(IoAllocateDriverObjectExtension(first, &kClient, std::move(record)), STATUS_SUCCESS);
  EXPECT_EQ(IoAllocateDriverObjectExtension(first, &kClient, std::make_unique<Record>()), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoGetDriverObjectExtension(first, &kClient), kept);
  EXPECT_EQ(IoGetDriverObjectExtension(first, &kOther), nullptr);
  EXPECT_EQ(IoGetDriverObjectExtension(second, &kClient), nullptr);
}

}  // namespace
}  // namespace tarnoset::kernel
