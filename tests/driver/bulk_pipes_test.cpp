// The second-stage bulk driver in the in-process host beside Orvask, over a
// tiny bulk device of the test's own: the pipe files, bytes both ways, time
// limits, cancellation and the device going.

#include "driver/bulk_pipes.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "driver/bulk_test_device.h"
#include "driver/host.h"
#include "usb/in_process_backend.h"

namespace tarnoset::bulkpipes {
namespace {

using namespace kernel;
using test::BulkTestDevice;

class BulkPipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.pipesLoadStatus(), STATUS_SUCCESS);
    backend_ = &host_.StartBus<usb::InProcessBackend>();
  }
  void TearDown() override {
    host_.Shutdown();
    EXPECT_EQ(host_.kernel().pool().Outstanding(), 0u);
  }

  std::string Plug() {
    port_ = backend_->Plug(device_);
    host_.kernel().pnp().WaitIdle();
    const std::vector<std::string> paths = host_.SecondStageInterfaces();
    EXPECT_EQ(paths.size(), 1u);
    return paths.empty() ? std::string() : paths.front();
  }
  NTSTATUS Open(const std::string& path, FileHandle* handle) { return host_.io().OpenDevice(path, handle); }
  NTSTATUS SetLimit(FileHandle& handle, uint32_t ms) {
    uint8_t bytes[4] = {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms >> 16),
                        static_cast<uint8_t>(ms >> 24)};
    return host_.io().DeviceIoControl(handle, IOCTL_PIPE_SET_TIMEOUT, bytes, {}).status;
  }

  orvask::DriverHost host_;
  usb::InProcessBackend* backend_ = nullptr;
  std::shared_ptr<BulkTestDevice> device_ = std::make_shared<BulkTestDevice>();
  uint32_t port_ = 0;
};

TEST_F(BulkPipesTest, BytesPassUnchangedBothWays) {
  const std::string path = Plug();
  EXPECT_TRUE(host_.Interfaces().empty());  // not an Orvask device
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\pipe00", &in), STATUS_SUCCESS);
  std::vector<uint8_t> bytes(4096);
  std::iota(bytes.begin(), bytes.end(), 7);
  const IoResult wrote = host_.io().Write(out, bytes);
  EXPECT_EQ(wrote.status, STATUS_SUCCESS);
  EXPECT_EQ(wrote.bytes, 4096u);
  std::vector<uint8_t> back(4096);
  const IoResult read = host_.io().Read(in, back);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.bytes, 4096u);
  EXPECT_EQ(back, bytes);
  ASSERT_EQ(device_->Out().size(), 1u);
  EXPECT_EQ(device_->Out().front(), bytes);
}

TEST_F(BulkPipesTest, FilesBelowTheInterface) {
  const std::string path = Plug();
  struct Case {
    std::string name;
    NTSTATUS status;
  };
  const Case cases[] = {{"", STATUS_SUCCESS},
                        {"\\PIPE02", STATUS_OBJECT_NAME_NOT_FOUND},
                        {"\\PIPE0", STATUS_OBJECT_NAME_NOT_FOUND},
                        {"\\..\\PIPE00", STATUS_OBJECT_NAME_NOT_FOUND}};
  for (const Case& c : cases) {
    FileHandle handle;
    EXPECT_EQ(Open(path + c.name, &handle), c.status) << c.name;
  }
  // Not shared: a pipe opens once at a time.
  FileHandle first, second;
  ASSERT_EQ(Open(path + "\\PIPE00", &first), STATUS_SUCCESS);
  EXPECT_EQ(Open(path + "\\PIPE00", &second), STATUS_SHARING_VIOLATION);
  first.Close();
  EXPECT_EQ(Open(path + "\\PIPE00", &second), STATUS_SUCCESS);
  // Each pipe has its direction; the interface itself moves no data.
  FileHandle out, control;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path, &control), STATUS_SUCCESS);
  uint8_t byte = 0;
  EXPECT_EQ(host_.io().Read(out, {&byte, 1}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(host_.io().Write(second, {&byte, 1}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(host_.io().Read(control, {&byte, 1}).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(host_.io().DeviceIoControl(second, IOCTL_PIPE_SET_TIMEOUT, {&byte, 1}, {}).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device_->Out().empty());
}

TEST_F(BulkPipesTest, ReadThatTimesOutLeavesNothingPending) {
  const std::string path = Plug();
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  ASSERT_EQ(SetLimit(in, 50), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(64, 0xEE);
  const IoResult late = host_.io().Read(in, buffer);
  EXPECT_EQ(late.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(late.bytes, 0u);
  // Had the read stayed with the device, it would take the next answer.
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
  ASSERT_EQ(host_.io().Write(out, bytes).status, STATUS_SUCCESS);
  const IoResult next = host_.io().Read(in, buffer);
  ASSERT_EQ(next.status, STATUS_SUCCESS);
  ASSERT_EQ(next.bytes, 5u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
}

TEST_F(BulkPipesTest, CancelEndsThePendingReadAndAbortEveryLaterOne) {
  const std::string path = Plug();
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  // A cancel with nothing pending has no lasting effect.
  ASSERT_EQ(host_.io().DeviceIoControl(in, IOCTL_PIPE_CANCEL, {}, {}).status, STATUS_SUCCESS);

  struct Case {
    uint32_t code;
    bool later;  // a later read ends at once too
  };
  for (const Case c : {Case{IOCTL_PIPE_CANCEL, false}, Case{IOCTL_PIPE_ABORT, true}}) {
    SCOPED_TRACE(c.code);
    const uint64_t asked = device_->InRequests();
    IoResult result;
    std::thread reader([&] {
      std::vector<uint8_t> buffer(64);
      result = host_.io().Read(in, buffer);  // no time limit of its own
    });
    device_->WaitForInRequests(asked + 1);
    EXPECT_EQ(host_.io().DeviceIoControl(in, c.code, {}, {}).status, STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    ASSERT_EQ(host_.io().Write(out, std::vector<uint8_t>{9}).status, STATUS_SUCCESS);
    uint8_t byte = 0;
    const IoResult next = host_.io().Read(in, {&byte, 1});
    if (c.later) {
      EXPECT_EQ(next.status, STATUS_CANCELLED);
    } else {
      EXPECT_EQ(next.status, STATUS_SUCCESS);
      EXPECT_EQ(byte, 9);
    }
  }
}

TEST_F(BulkPipesTest, DeviceThatGoesEndsThePendingRead) {
  const std::string path = Plug();
  FileHandle in;
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  IoResult result;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    result = host_.io().Read(in, buffer);
  });
  device_->WaitForInRequests(1);
  backend_->Unplug(port_);
  reader.join();
  EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
  host_.kernel().pnp().WaitIdle();
  EXPECT_TRUE(host_.SecondStageInterfaces().empty());
  uint8_t byte = 0;
  EXPECT_EQ(host_.io().Read(in, {&byte, 1}).status, STATUS_DEVICE_NOT_CONNECTED);
  FileHandle again;
  EXPECT_NE(Open(path + "\\PIPE00", &again), STATUS_SUCCESS);
}

TEST_F(BulkPipesTest, ServesOneVendorInterfaceWithBothBulkPipesOfItsIds) {
  struct Case {
    const char* what;
    uint16_t productId;
    uint8_t inEndpoint;
    bool offered;
  };
  const Case cases[] = {
      {"the default endpoints", 0x0002, 0x81, true},
      {"another IN endpoint", 0x0002, 0x83, true},
      {"no IN endpoint", 0x0002, 0x01, false},
      {"an ID not served", 0x0003, 0x81, false},
  };
  for (const Case& c : cases) {
    auto device = std::make_shared<BulkTestDevice>();
    device->productId = c.productId;
    device->inEndpoint = c.inEndpoint;
    const uint32_t port = backend_->Plug(device);
    host_.kernel().pnp().WaitIdle();
    EXPECT_EQ(host_.SecondStageInterfaces().size(), c.offered ? 1u : 0u) << c.what;
    backend_->Unplug(port);
    host_.kernel().pnp().WaitIdle();
  }
}

}  // namespace
}  // namespace tarnoset::bulkpipes
