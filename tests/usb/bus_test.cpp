// The USB bus driver over the in-process backend and the DFU device model:
// URBs and port requests as a function driver sends them, asynchronous
// completion, cancellation, timing on the kernel's clock, arrival and removal.

#include "usb/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/dfu/dfu_device.h"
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
    bus.reset();
    EXPECT_EQ(kernelObject.pool().Outstanding(), 0u);
  }

  void Plug(sim::DfuDeviceOptions options, PortOptions portOptions = {}) {
    model = std::make_shared<sim::DfuDevice>(options);
    port = backend.Plug(model, portOptions);
    kernelObject.pnp().WaitIdle();
    pdo = bus->PhysicalDevice(port);
    ASSERT_NE(pdo, nullptr);
  }

  // One internal request, sent and waited for as a driver does.
  NTSTATUS Send(uint32_t code, void* argument, bool cancelAtOnce = false) {
    Event done(kernelObject, NotificationEvent, false);
    IoStatusBlock status;
    Irp* irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, true, &done, &status);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    if (cancelAtOnce) IoCancelIrp(irp);
    KeWaitForSingleObject(done, nullptr);
    return status.Status;
  }

  // A fatal failure when the device has not seen `count` requests within
  // 10 s of real time (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void WaitForRequests(uint64_t count) {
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
  std::unique_ptr<UsbBus> bus = std::make_unique<UsbBus>(kernelObject, backend);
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
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 27u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 27), model->ConfigurationDescriptor());
}

TEST_F(BusTest, StalledRequestFailsTheUrbWithNothingTransferred) {
  Urb urb;
  uint8_t buffer[8];
  UsbBuildGetDescriptorRequest(&urb, USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, buffer, sizeof buffer);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

TEST_F(BusTest, RequestsAboveWLengthAndUnknownFunctionsAreRefused) {
  Urb urb;
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, 0x10000);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  Urb odd;
  odd.UrbHeader.Function = 0x7777;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &odd), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(odd.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(BusTest, SlowAnswerArrivesOnlyWhenTheClockReachesIt) {
  model->AddFault({sim::DfuFault::Action::kDelay, 6, false, 0, 1, 2000});
  Urb urb;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
  NTSTATUS result = STATUS_PENDING;
  std::thread sender([&] { result = Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); });
  kernelObject.dispatcher().WaitForBlockedTimedWaiters(1);
  clock.AdvanceMs(1999);
  EXPECT_EQ(kernelObject.dispatcher().BlockedDeadlines().size(), 1u);
  clock.AdvanceMs(1);
  sender.join();
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
}

TEST_F(BusTest, CancellingTheRequestInProgressEndsItsTransfer) {
  model->AddFault({sim::DfuFault::Action::kNoAnswer, 6, false, 0, 1});
  Urb urb;
  uint8_t buffer[18];
  UsbBuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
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
  uint32_t portStatus = 0xFFFF;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, true), STATUS_CANCELLED);
  EXPECT_EQ(portStatus, 0xFFFFu);
  EXPECT_FALSE(done.Read());
  IoCancelIrp(head);
  KeWaitForSingleObject(done, nullptr);
  EXPECT_EQ(status.Status, STATUS_CANCELLED);
}

TEST_F(BusTest, SelectConfigurationOfTheDfuInterfaceHasNoPipes) {
  const std::vector<uint8_t> config = model->ConfigurationDescriptor();
  UsbdInterfaceListEntry list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, nullptr, -1, -1, 0xFE, 0x01, -1), nullptr}, {}};
  ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
  PoolPtr<Urb> urb = USBD_CreateConfigurationRequestEx(kernelObject, config, std::span(list, 1));
  ASSERT_TRUE(urb);
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get()), STATUS_SUCCESS);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, 0u);
  EXPECT_EQ(list[0].Interface->Class, 0xFE);
  EXPECT_EQ(list[0].Interface->SubClass, 0x01);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
  EXPECT_EQ(model->Configuration(), 1);
}

TEST_F(BusTest, ClassInterfaceRequestsCarryTheirDataBothWays) {
  uint8_t data[3] = {7, 8, 9};
  Urb dnload;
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
  EXPECT_EQ(status[4], static_cast<uint8_t>(sim::DfuState::dfuDNLOAD_IDLE));
}

TEST_F(BusTest, FrameNumberFollowsTheClockAndFrameLengthIsFullSpeed) {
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
  const std::string before = pdo->Name();
  const uint64_t nodesBefore = kernelObject.pnp().PhysicalDevices().size();
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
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
  std::thread sender([&] { result = Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); });
  ASSERT_NO_FATAL_FAILURE(WaitForRequests(1));
  backend.Unplug(port);
  sender.join();
  EXPECT_EQ(result, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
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
  auto config = [](uint16_t total, std::vector<uint8_t> rest) {
    std::vector<uint8_t> c{9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
  };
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
      EXPECT_LE(found + 9, c.bytes.data() + c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace tarnoset::usb
