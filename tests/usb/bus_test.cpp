// The USB bus driver over the in-process backend and the DFU device model:
// URBs and port requests as a function driver sends them, asynchronous
// completion, cancellation, timing on the kernel's clock, arrival and removal.

#include "usb/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/dfu/dfu_device.h"
#include "usb/backend_recorder.h"
#include "usb/backends/in_process/in_process_backend.h"
#include "usb/kernel_timers.h"
#include "usb/usbd.h"

namespace tarnoset::usb {
namespace {

using namespace kernel;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { Plug({}); }
  void TearDown() override {
    // The bus goes first, while the kernel still lives, so that the pool count shows whether the
    // bus gave back everything it had allocated.
    bus.reset();
    EXPECT_EQ(kernelObject.pool().Outstanding(), 0u);
  }

  // Arrival is handled by Plug and Play work outside this call, so the bus is asked for the
  // physical device only after that work is idle. A failed ASSERT here leaves only Plug, not the
  // calling test.
  void Plug(sim::DfuDeviceOptions options, PortOptions portOptions = {}) {
    model = std::make_shared<sim::DfuDevice>(options);
    port = backend.Plug(model, portOptions);
    kernelObject.pnp().WaitIdle();
    pdo = bus->PhysicalDevice(port);
    ASSERT_NE(pdo, nullptr);
  }

  // One internal request, sent and waited for as a driver does.
  NTSTATUS Send(uint32_t code, void* argument, bool cancelAtOnce = false) {
    // The event and the status block live in this stack frame and are written at completion, so
    // Send must not return before the wait below has ended.
    Event done(kernelObject, NotificationEvent, false);
    IoStatusBlock status;
    Irp* irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, true, &done, &status);
    // The next stack location is the one the bus driver reads, so the argument has to be in place
    // before IoCallDriver. It is a Urb for a submit, a uint32_t for the port status, and null for
    // reset and cycle.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    // Even a request that is refused pends first. Its outcome is therefore in the status block,
    // not in this return value.
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    // Cancelling needs an IRP that cannot have completed yet, so callers set the flag only while
    // an unanswered request ahead holds up the bus.
    if (cancelAtOnce) IoCancelIrp(irp);
    KeWaitForSingleObject(done, nullptr);
    return status.Status;
  }

  // A request sent and not yet waited for.
  struct Posted {
    explicit Posted(Kernel& kernel) : done(kernel, NotificationEvent, false) {}
    Event done;
    IoStatusBlock status;
    Irp* irp = nullptr;
  };
  void Post(Posted& posted, uint32_t code, void* argument) {
    posted.irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, true, &posted.done, &posted.status);
    IoGetNextIrpStackLocation(posted.irp)->Parameters.Others.Argument1 = argument;
    EXPECT_EQ(IoCallDriver(pdo, posted.irp), STATUS_PENDING);
  }
  NTSTATUS Wait(Posted& posted) {
    KeWaitForSingleObject(posted.done, nullptr);
    return posted.status.Status;
  }

  // The bRequest of each control transfer the device was sent, in order.
  std::vector<uint8_t> ControlRequests() {
    std::vector<uint8_t> requests;
    for (const test::ControlTap::Control& control : tap.Controls()) requests.push_back(control.setup.bRequest);
    return requests;
  }

  // A fatal failure when the device has not seen `count` requests within
  // 10 s of real time (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void WaitForRequests(uint64_t count) {
    // The limit uses real time because the manual clock stands still here and would never reach a
    // deadline.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model->Requests() < count) {
      if (std::chrono::steady_clock::now() > limit)
        FAIL() << "the device saw " << model->Requests() << " of " << count << " requests";
      std::this_thread::yield();
    }
  }

  ManualClock clock;
  Kernel kernelObject{KernelOptions{&clock}};
  KernelTimers timers{kernelObject};
  InProcessBackend backend{timers};
  test::ControlTap tap{backend};
  std::unique_ptr<UsbBus> bus = std::make_unique<UsbBus>(kernelObject, tap);
  std::shared_ptr<sim::DfuDevice> model;
  uint32_t port = 0;
  DeviceObject* pdo = nullptr;
};

TEST_F(BusTest, DescriptorRequestPendsAndCompletesOnTheBusThread) {
  Urb urb;
  uint8_t buffer[64] = {};
  UsbBuildGetDescriptorRequest(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  // The buffer has 64 bytes, but the URB must report what really came: 9 for the configuration, 9
  // for the interface and 9 for the functional descriptor make 27.
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 27u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 27), model->ConfigurationDescriptor());
}

TEST_F(BusTest, StalledRequestFailsTheUrbWithNothingTransferred) {
  Urb urb;
  uint8_t buffer[8];
  // The device has no string with index 9, so it stalls the request.
  UsbBuildGetDescriptorRequest(&urb, USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, buffer, sizeof buffer);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

TEST_F(BusTest, RequestsAboveWLengthAndUnknownFunctionsAreRefused) {
  Urb urb;
  // wLength has 16 bits, so 0x10000 is the first length that does not fit; cut to 16 bits it would
  // become 0 and look like a valid request.
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, 0x10000);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  Urb odd;
  odd.UrbHeader.Function = 0x7777;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &odd), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(odd.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  // Without a URB there is nowhere to put a USBD status, so the IRP's status alone carries the
  // error.
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(BusTest, SlowAnswerArrivesOnlyWhenTheClockReachesIt) {
  // The fault applies to standard request 6 (GET_DESCRIPTOR), skips none, is used once, and delays
  // the answer by 2000 ms.
  model->AddFault({sim::DfuFault::Action::kDelay, 6, false, 0, 1, 2000});
  Urb urb;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  NTSTATUS result = STATUS_PENDING;
  std::thread sender([&] { result = Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); });
  // The clock may move only once the timed wait has begun; advanced earlier, the deadline could be
  // counted from a later time. At 1999 ms the one deadline must still be waiting, and the last
  // millisecond releases it.
  kernelObject.dispatcher().WaitForBlockedTimedWaiters(1);
  clock.AdvanceMs(1999);
  EXPECT_EQ(kernelObject.dispatcher().BlockedDeadlines().size(), 1u);
  clock.AdvanceMs(1);
  // `result` is written by the sender thread and may be read only after the join.
  sender.join();
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
}

TEST_F(BusTest, CancellingTheRequestInProgressEndsItsTransfer) {
  model->AddFault({sim::DfuFault::Action::kNoAnswer, 6, false, 0, 1});
  Urb urb;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  // The IRP is built by hand because Send would block until completion, while this test needs the
  // pointer to cancel it.
  Event done(kernelObject, NotificationEvent, false);
  IoStatusBlock status;
  Irp* irp =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true, &done, &status);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
  ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
  ASSERT_NO_FATAL_FAILURE(WaitForRequests(1));  // the device has the request and will never answer
  EXPECT_TRUE(IoCancelIrp(irp));
  KeWaitForSingleObject(done, nullptr);
  EXPECT_EQ(status.Status, STATUS_CANCELLED);
  // The URB gets its own cancelled status beside the IRP's. The fault was good for one request
  // only, so the same URB can then be sent again and succeed.
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  // The bus goes on with the next request.
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
}

TEST_F(BusTest, CancellingAQueuedRequestCompletesItWhileTheOneAheadStillWaits) {
  model->AddFault({sim::DfuFault::Action::kNoAnswer, 6, false, 0, 1});
  Urb first;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&first, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  Event done(kernelObject, NotificationEvent, false);
  IoStatusBlock status;
  Irp* head =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true, &done, &status);
  IoGetNextIrpStackLocation(head)->Parameters.Others.Argument1 = &first;
  ASSERT_EQ(IoCallDriver(pdo, head), STATUS_PENDING);
  ASSERT_NO_FATAL_FAILURE(WaitForRequests(1));
  // 0xFFFF is a marker: if it is still there afterwards, the cancelled request wrote no port
  // status.
  uint32_t portStatus = 0xFFFF;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, true), STATUS_CANCELLED);
  EXPECT_EQ(portStatus, 0xFFFFu);
  // The unsignalled event proves that the cancelled request did not have to wait for the one ahead
  // of it.
  EXPECT_FALSE(done.Read());
  // The head request still refers to the URB, buffer, event and status block on this stack, so it
  // is ended and waited for before the test returns.
  IoCancelIrp(head);
  KeWaitForSingleObject(done, nullptr);
  EXPECT_EQ(status.Status, STATUS_CANCELLED);
}

TEST_F(BusTest, SelectConfigurationOfTheDfuInterfaceHasNoPipes) {
  const std::vector<uint8_t> config = model->ConfigurationDescriptor();
  // The -1 arguments match any value, so only class 0xFE and subclass 0x01 select the interface.
  // The empty second entry ends the list; the span below passes just the first.
  UsbdInterfaceListEntry list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, nullptr, -1, -1, 0xFE, 0x01, -1), nullptr}, {}};
  ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
  PoolPtr<Urb> urb = USBD_CreateConfigurationRequestEx(kernelObject, config, std::span(list, 1));
  ASSERT_TRUE(urb);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get()), STATUS_SUCCESS);
  // The handle and the interface information are results: `Interface` was null in the list above.
  // The device's own configuration value, 1, shows that the selection reached it.
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, 0u);
  EXPECT_EQ(list[0].Interface->Class, 0xFE);
  EXPECT_EQ(list[0].Interface->SubClass, 0x01);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
  EXPECT_EQ(model->Configuration(), 1);
}

TEST_F(BusTest, ClassInterfaceRequestsCarryTheirDataBothWays) {
  uint8_t data[3] = {7, 8, 9};
  Urb dnload;
  // The value 5 is the DFU block number, which the device must record unchanged together with the
  // three bytes.
  UsbBuildVendorRequest(&dnload, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0, DFU_DNLOAD, 5, 0, data,
                        sizeof data);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &dnload), STATUS_SUCCESS);
  EXPECT_EQ(dnload.UrbControlVendorClassRequest.TransferBufferLength, 3u);
  ASSERT_EQ(model->Memory()->blocks.size(), 1u);
  EXPECT_EQ(model->Memory()->blocks[0].number, 5);
  EXPECT_EQ(model->Memory()->blocks[0].data, (std::vector<uint8_t>{7, 8, 9}));
  uint8_t status[6] = {};
  Urb getStatus;
  UsbBuildVendorRequest(&getStatus, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, DFU_GETSTATUS, 0, 0,
                        status, sizeof status);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &getStatus), STATUS_SUCCESS);
  EXPECT_EQ(getStatus.UrbControlVendorClassRequest.TransferBufferLength, 6u);
  // Byte 4 of the six is bState. GETSTATUS itself moves the device on from dfuDNLOAD_SYNC, so the
  // answer already names dfuDNLOAD_IDLE.
  EXPECT_EQ(status[4], static_cast<uint8_t>(sim::DfuState::dfuDNLOAD_IDLE));
}

TEST_F(BusTest, ClassRequestWithNothingAheadGoesOutOnTheCallersThread) {
  uint8_t data[3] = {7, 8, 9};
  uint8_t status[6] = {};
  uint8_t descriptor[18] = {};
  Urb dnload;
  UsbBuildVendorRequest(&dnload, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0, DFU_DNLOAD, 5, 0, data,
                        sizeof data);
  Urb getDescriptor;
  UsbBuildGetDescriptorRequest(&getDescriptor, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
  Urb getStatus;
  UsbBuildVendorRequest(&getStatus, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, DFU_GETSTATUS, 0, 0,
                        status, sizeof status);
  struct Case {
    const char* name;
    Urb* urb;
    bool here;  // started on this thread, not on the bus thread
  };
  const Case cases[] = {
      {"DFU_DNLOAD", &dnload, true},
      {"GET_DESCRIPTOR", &getDescriptor, false},
      {"DFU_GETSTATUS", &getStatus, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, c.urb), STATUS_SUCCESS) << c.name;
    const std::vector<test::ControlTap::Control> controls = tap.Controls();
    ASSERT_FALSE(controls.empty()) << c.name;
    EXPECT_EQ(controls.back().thread == std::this_thread::get_id(), c.here) << c.name;
  }
  EXPECT_EQ(ControlRequests(), (std::vector<uint8_t>{DFU_DNLOAD, 6, DFU_GETSTATUS}));
  EXPECT_EQ(dnload.UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(dnload.UrbControlVendorClassRequest.TransferBufferLength, 3u);
  ASSERT_EQ(model->Memory()->blocks.size(), 1u);
  EXPECT_EQ(model->Memory()->blocks[0].data, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(getStatus.UrbControlVendorClassRequest.TransferBufferLength, 6u);
  EXPECT_EQ(status[4], static_cast<uint8_t>(sim::DfuState::dfuDNLOAD_IDLE));
}

// What is ahead of a class request when it is sent: the first request the
// device answers 2 s late, the others wait behind it.
struct AheadCase {
  const char* name;
  bool classFirst;       // the slow one is a DFU_GETSTATUS, else a device descriptor request
  bool descriptorAfter;  // a descriptor request queued behind it
};

class BusAheadTest : public BusTest, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(BusAheadTest, ClassRequestWaitsItsTurn) {
  const AheadCase& c = GetParam();
  uint8_t status[6] = {};
  uint8_t descriptor[18] = {};
  uint8_t data[2] = {1, 2};
  Urb slow;
  if (c.classFirst) {
    model->AddFault({sim::DfuFault::Action::kDelay, DFU_GETSTATUS, true, 0, 1, 2000});
    UsbBuildVendorRequest(&slow, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, DFU_GETSTATUS, 0, 0,
                          status, sizeof status);
  } else {
    model->AddFault({sim::DfuFault::Action::kDelay, 6, false, 0, 1, 2000});
    UsbBuildGetDescriptorRequest(&slow, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
  }
  Urb queued;
  uint8_t more[18] = {};
  UsbBuildGetDescriptorRequest(&queued, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, more, sizeof more);
  Urb dnload;
  UsbBuildVendorRequest(&dnload, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0, DFU_DNLOAD, 0, 0, data,
                        sizeof data);

  Posted first(kernelObject), second(kernelObject), last(kernelObject);
  Post(first, IOCTL_INTERNAL_USB_SUBMIT_URB, &slow);
  kernelObject.dispatcher().WaitForBlockedTimedWaiters(1);  // the answer is on its way
  std::vector<uint8_t> expected{c.classFirst ? uint8_t{DFU_GETSTATUS} : uint8_t{6}};
  if (c.descriptorAfter) {
    Post(second, IOCTL_INTERNAL_USB_SUBMIT_URB, &queued);
    expected.push_back(6);
  }
  Post(last, IOCTL_INTERNAL_USB_SUBMIT_URB, &dnload);
  expected.push_back(DFU_DNLOAD);
  EXPECT_EQ(tap.Controls().size(), 1u);
  EXPECT_FALSE(last.done.Read());

  clock.AdvanceMs(2000);
  EXPECT_EQ(Wait(first), STATUS_SUCCESS);
  if (c.descriptorAfter) {
    EXPECT_EQ(Wait(second), STATUS_SUCCESS);
  }
  EXPECT_EQ(Wait(last), STATUS_SUCCESS);
  EXPECT_EQ(dnload.UrbControlVendorClassRequest.TransferBufferLength, 2u);
  EXPECT_EQ(ControlRequests(), expected);
  EXPECT_NE(tap.Controls().back().thread, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Ahead, BusAheadTest,
                         ::testing::Values(AheadCase{"SlowDescriptorRequest", false, false},
                                           AheadCase{"SlowClassRequest", true, false},
                                           AheadCase{"SlowClassRequestAndAQueuedOne", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A DFU_GETSTATUS that the device never answers, cancelled at some point of
// its way, with or without a request ahead of it.
struct CancelCase {
  enum class When { kQueued, kAsItGoesOut, kHeldByTheDevice };
  const char* name;
  bool behind;  // behind a device descriptor request answered 2 s late
  When when;
};

class BusCancelTest : public BusTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(BusCancelTest, CancelledClassRequestEndsCancelled) {
  using When = CancelCase::When;
  const CancelCase& c = GetParam();
  model->AddFault({sim::DfuFault::Action::kNoAnswer, DFU_GETSTATUS, true, 0, 1});
  uint8_t descriptor[18] = {};
  Urb slow;
  UsbBuildGetDescriptorRequest(&slow, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
  uint8_t status[6] = {};
  Urb getStatus;
  UsbBuildVendorRequest(&getStatus, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, DFU_GETSTATUS, 0, 0,
                        status, sizeof status);

  Posted ahead(kernelObject), request(kernelObject);
  if (c.behind) {
    model->AddFault({sim::DfuFault::Action::kDelay, 6, false, 0, 1, 2000});
    Post(ahead, IOCTL_INTERNAL_USB_SUBMIT_URB, &slow);
    kernelObject.dispatcher().WaitForBlockedTimedWaiters(1);
  }
  if (c.when == When::kAsItGoesOut) {
    tap.BeforeEachControl([&request](const SetupPacket& setup) {
      if (setup.bRequest == DFU_GETSTATUS) IoCancelIrp(request.irp);
    });
  }
  Post(request, IOCTL_INTERNAL_USB_SUBMIT_URB, &getStatus);
  if (c.when == When::kQueued) {
    EXPECT_TRUE(IoCancelIrp(request.irp));
    EXPECT_EQ(Wait(request), STATUS_CANCELLED);
  }
  if (c.behind) {
    clock.AdvanceMs(2000);
    EXPECT_EQ(Wait(ahead), STATUS_SUCCESS);
  }
  if (c.when == When::kHeldByTheDevice) {
    ASSERT_NO_FATAL_FAILURE(WaitForRequests(c.behind ? 2 : 1));
    EXPECT_TRUE(IoCancelIrp(request.irp));
  }
  EXPECT_EQ(Wait(request), STATUS_CANCELLED);
  EXPECT_EQ(getStatus.UrbHeader.Status, USBD_STATUS_CANCELED);
  const std::vector<uint8_t> sent = ControlRequests();
  if (c.when == When::kQueued) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), DFU_GETSTATUS), 0);
  } else {
    // Withdrawn: nothing came.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), DFU_GETSTATUS), 1);
    EXPECT_EQ(getStatus.UrbControlVendorClassRequest.TransferBufferLength, 0u);
  }
  // The bus goes on with the next request.
  tap.BeforeEachControl(nullptr);
  uint8_t again[18] = {};
  Urb next;
  UsbBuildGetDescriptorRequest(&next, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, again, sizeof again);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &next), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cancel, BusCancelTest,
    ::testing::Values(CancelCase{"AsItGoesOutWithNothingAhead", false, CancelCase::When::kAsItGoesOut},
                      CancelCase{"HeldByTheDeviceWithNothingAhead", false, CancelCase::When::kHeldByTheDevice},
                      CancelCase{"QueuedBehindARequest", true, CancelCase::When::kQueued},
                      CancelCase{"AsItGoesOutBehindARequest", true, CancelCase::When::kAsItGoesOut},
                      CancelCase{"HeldByTheDeviceBehindARequest", true, CancelCase::When::kHeldByTheDevice}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(BusTest, FrameNumberFollowsTheClockAndFrameLengthIsFullSpeed) {
  // A full-speed frame lasts 1 ms, so 1234 ms make frame 1234, and 12 Mbit/s give 12000 bit times
  // per frame.
  clock.AdvanceMs(1234);
  Urb frame;
  UsbBuildFrameRequest(&frame, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &frame), STATUS_SUCCESS);
  EXPECT_EQ(frame.UrbGetCurrentFrameNumber.FrameNumber, 1234u);
  Urb length;
  UsbBuildFrameRequest(&length, URB_FUNCTION_GET_FRAME_LENGTH);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &length), STATUS_SUCCESS);
  EXPECT_EQ(length.UrbGetFrameLength.FrameLength, 12000u);
  EXPECT_EQ(length.UrbGetFrameLength.FrameNumber, 1234u);
}

TEST_F(BusTest, PortResetEnablesADisabledPort) {
  // With these options the port reports a connected but disabled device until it is reset. The set
  // used further down differs only in its last value, which makes the reset itself fail.
  backend.SetPortOptions(port, PortOptions{true, false, true, false});
  uint32_t status = 0;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_CONNECTED);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  backend.SetPortOptions(port, PortOptions{true, false, true, true});
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(BusTest, CyclePortReplacesThePhysicalDeviceOnTheSamePort) {
  // The name is copied because `pdo` refers to the old device, which the cycle replaces;
  // afterwards only `after` may be used.
  const std::string before = pdo->Name();
  const uint64_t nodesBefore = kernelObject.pnp().PhysicalDevices().size();
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
  // The new device object is looked up only once Plug and Play is idle. The unchanged node count
  // then shows that the old one has gone instead of staying beside it.
  kernelObject.pnp().WaitIdle();
  DeviceObject* after = bus->PhysicalDevice(port);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->Name(), before);
  EXPECT_EQ(kernelObject.pnp().PhysicalDevices().size(), nodesBefore);
}

TEST_F(BusTest, UnplugEndsATransferInProgressWithDeviceGone) {
  model->AddFault({sim::DfuFault::Action::kNoAnswer, 6, false, 0, 1});
  Urb urb;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  NTSTATUS result = STATUS_PENDING;
  // Send blocks until the transfer ends, so it runs on its own thread while this one pulls the
  // plug.
  std::thread sender([&] { result = Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); });
  ASSERT_NO_FATAL_FAILURE(WaitForRequests(1));
  backend.Unplug(port);
  sender.join();
  EXPECT_EQ(result, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // The transfer can end before the device object is removed, so the checks below wait for Plug
  // and Play.
  kernelObject.pnp().WaitIdle();
  EXPECT_EQ(bus->PhysicalDevice(port), nullptr);
  EXPECT_TRUE(kernelObject.pnp().PhysicalDevices().empty());
}

TEST(ConfigurationParser, LyingLengthsNeverLeadOutOfTheBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool found;
  };
  const std::vector<uint8_t> dfuInterface{9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 0};
  // `total` goes into wTotalLength low byte first, whatever the real size is, so a case can lie:
  // 400 is written as 0x90, 0x01 although 18 bytes exist.
  auto config = [](uint16_t total, std::vector<uint8_t> rest) {
    std::vector<uint8_t> c{9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
  };
  // The parser has to stay within both wTotalLength and the real bytes: 17 cuts the last byte off
  // a 9 + 9 layout. A bLength of 0 would keep a walk on the same spot for ever, and 1 is less than
  // the two-byte descriptor header.
  const Case cases[] = {
      {"well formed", config(18, dfuInterface), true},
      {"wTotalLength beyond the bytes", config(400, dfuInterface), true},
      {"wTotalLength cuts the interface", config(17, dfuInterface), false},
      {"bLength 0 before the interface", config(20, {0, 4, 9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 0}), false},
      {"bLength 1", config(20, {1, 4, 9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 0}), false},
      {"descriptor running past the end", config(18, {200, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 0}), false},
      {"interface descriptor too short", config(16, {7, 4, 0, 0, 0, 0xFE, 0x01}), false},
      {"other class", config(18, {9, 4, 0, 0, 0, 0xFF, 0x01, 0x02, 0}), false},
      {"header only", config(9, {}), false},
      {"three bytes", {9, 2, 18}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    const uint8_t* found = USBD_ParseConfigurationDescriptorEx(c.bytes, nullptr, -1, -1, 0xFE, 0x01, -1);
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    if (found != nullptr) {
      EXPECT_GE(found, c.bytes.data());
      // A found interface must lie in the vector with all of its 9 bytes, not just its first.
      EXPECT_LE(found + 9, c.bytes.data() + c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace tarnoset::usb
