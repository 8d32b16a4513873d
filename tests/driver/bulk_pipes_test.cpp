// The second-stage bulk driver in the in-process host beside Orvask, over a
// tiny bulk device of the test's own: the pipe files, bytes both ways, time
// limits, cancellation and the device going.

#include "driver/bulk_pipes.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <thread>

#include "driver/bulk_test_device.h"
#include "driver/host.h"
#include "usb/backends/in_process/in_process_backend.h"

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

  // The answer of the next command comes as `count` reads of `length` bytes.
  NTSTATUS Announce(FileHandle& in, std::vector<std::pair<uint32_t, uint32_t>> steps) {
    std::vector<uint8_t> bytes;
    for (const auto& [count, length] : steps) {
      for (uint32_t v : {count, length}) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
      }
    }
    return host_.io().DeviceIoControl(in, IOCTL_PIPE_READ_AHEAD, bytes, {}).status;
  }
  // Reads until `n` bytes came (each read may be short).
  std::vector<uint8_t> ReadAll(FileHandle& in, size_t n) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
      std::vector<uint8_t> buffer(n - got.size());
      const IoResult r = host_.io().Read(in, buffer);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      if (r.status != STATUS_SUCCESS || r.bytes == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r.bytes));
    }
    return got;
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
  // The pipes are direct I/O: the transfers carry the caller's buffers,
  // with no system buffer between.
  const uint64_t systemBuffers = host_.kernel().pool().Allocations(MakeTag("IoSB"));
  const IoResult wrote = host_.io().Write(out, bytes);
  EXPECT_EQ(wrote.status, STATUS_SUCCESS);
  EXPECT_EQ(wrote.bytes, 4096u);
  std::vector<uint8_t> back(4096);
  const IoResult read = host_.io().Read(in, back);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.bytes, 4096u);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(host_.kernel().pool().Allocations(MakeTag("IoSB")), systemBuffers);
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
    // The read waits for reads posted ahead of it.
    ASSERT_EQ(Announce(in, {{3, 64}}), STATUS_SUCCESS);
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

TEST_F(BulkPipesTest, ReadsPostedAheadKeepTheirBytesForTheReadsThatFollow) {
  const std::string path = Plug();
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  ASSERT_EQ(Announce(in, {{3, 64}, {1, 16}}), STATUS_SUCCESS);
  // Nothing is posted before the command goes out; its first reads follow it.
  EXPECT_EQ(device_->InRequests(), 0u);
  std::vector<uint8_t> answer(3 * 64 + 16);
  std::iota(answer.begin(), answer.end(), 1);
  ASSERT_EQ(host_.io().Write(out, answer).status, STATUS_SUCCESS);
  device_->WaitForInRequests(2);
  // A read smaller than what came takes its part; the rest waits for the
  // next reads, in order, whatever their sizes.
  std::vector<uint8_t> got = ReadAll(in, 10);
  const std::vector<uint8_t> rest = ReadAll(in, answer.size() - 10);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, answer);
  // Each announced read carried its piece: no other transfer was needed.
  EXPECT_EQ(device_->InRequests(), 4u);

  // Bytes beyond what was announced are read as they are asked for.
  ASSERT_EQ(Announce(in, {{1, 64}}), STATUS_SUCCESS);
  ASSERT_EQ(host_.io().Write(out, std::vector<uint8_t>(100, 0x5A)).status, STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(in, 100), std::vector<uint8_t>(100, 0x5A));
}

TEST_F(BulkPipesTest, ReadsPostedAheadAreWithdrawnWithoutLosingBytes) {
  const std::string path = Plug();
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  const std::vector<uint8_t> late{7, 8, 9};
  struct Case {
    const char* what;
    std::function<void()> withdraw;
  };
  const Case cases[] = {
      {"a read that reaches its time limit",
       [&] {
         ASSERT_EQ(SetLimit(in, 50), STATUS_SUCCESS);
         std::vector<uint8_t> buffer(64);
         const IoResult r = host_.io().Read(in, buffer);
         EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
         EXPECT_EQ(r.bytes, 0u);
         ASSERT_EQ(SetLimit(in, kNoTimeLimit), STATUS_SUCCESS);
       }},
      {"a cancel",
       [&] { ASSERT_EQ(host_.io().DeviceIoControl(in, IOCTL_PIPE_CANCEL, {}, {}).status, STATUS_SUCCESS); }},
      {"the next command", [&] { ASSERT_EQ(Announce(in, {}), STATUS_SUCCESS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An answer announced as two reads of which only the first comes.
    const uint64_t asked = device_->InRequests();
    ASSERT_EQ(Announce(in, {{2, 64}}), STATUS_SUCCESS);
    ASSERT_EQ(host_.io().Write(out, std::vector<uint8_t>(64, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(in, 64), std::vector<uint8_t>(64, 1));
    device_->WaitForInRequests(asked + 2);
    c.withdraw();
    // The read left posted is gone: the next bytes are the next read's.
    ASSERT_EQ(host_.io().Write(out, late).status, STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(in, late.size()), late);
  }
}

TEST_F(BulkPipesTest, BytesKeptFromAnEarlierAnswerGoFirst) {
  const std::string path = Plug();
  FileHandle out, in;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  ASSERT_EQ(Open(path + "\\PIPE00", &in), STATUS_SUCCESS);
  ASSERT_EQ(Announce(in, {{1, 64}}), STATUS_SUCCESS);
  std::vector<uint8_t> first(64);
  std::iota(first.begin(), first.end(), 0);
  ASSERT_EQ(host_.io().Write(out, first).status, STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(in, 10), std::vector<uint8_t>(first.begin(), first.begin() + 10));
  // 54 bytes are kept: nothing is posted for the next answer until they
  // are taken, and they come before it.
  EXPECT_EQ(Announce(in, {{1, 64}}), STATUS_DEVICE_BUSY);
  ASSERT_EQ(host_.io().Write(out, std::vector<uint8_t>{0xAA}).status, STATUS_SUCCESS);
  std::vector<uint8_t> expected(first.begin() + 10, first.end());
  expected.push_back(0xAA);
  EXPECT_EQ(ReadAll(in, expected.size()), expected);
  // Closing the file with a read posted ahead leaves nothing behind (the
  // fixture counts the pool at the end).
  ASSERT_EQ(Announce(in, {{4, 64}}), STATUS_SUCCESS);
  ASSERT_EQ(host_.io().Write(out, std::vector<uint8_t>{1}).status, STATUS_SUCCESS);
  in.Close();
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

// Writes under way on the write pipe: sent overlapped, as the link sends the
// pieces of a command's data.
using Writes = std::vector<std::unique_ptr<PendingIo>>;

TEST_F(BulkPipesTest, SeveralWritesGoUnderWayAndEndInTheirOrder) {
  device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{30, false}; };
  const std::string path = Plug();
  FileHandle out;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  // A write's bytes are lent until it is done: they outlive the writes.
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t k = 1; k <= 5; ++k) bytes.emplace_back(k <= 4 ? 100u * k : 1u, k);
  Writes writes;
  for (size_t k = 0; k < 4; ++k) writes.push_back(host_.io().StartWrite(out, bytes[k]));
  for (const auto& w : writes) EXPECT_FALSE(w->Done());
  // Four under way at most.
  const std::unique_ptr<PendingIo> fifth = host_.io().StartWrite(out, bytes[4]);
  ASSERT_TRUE(fifth->Wait(1000));
  EXPECT_EQ(fifth->Result().status, STATUS_DEVICE_BUSY);
  for (size_t k = 0; k < writes.size(); ++k) {
    ASSERT_TRUE(writes[k]->Wait(5000)) << k;
    EXPECT_EQ(writes[k]->Result().status, STATUS_SUCCESS) << k;
    EXPECT_EQ(writes[k]->Result().bytes, 100u * (k + 1)) << k;
  }
  const std::vector<std::vector<uint8_t>> got = device_->Out();
  ASSERT_EQ(got.size(), 4u);
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], std::vector<uint8_t>(100u * (k + 1), k + 1)) << k;
  // A write's limit is its sender's: the write pipe takes none.
  EXPECT_EQ(SetLimit(out, 50), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(BulkPipesTest, WriteThatFailsEndsTheWritesBehindIt) {
  // The first write stalls after a while; those behind it would take long.
  device_->outEnd = [](size_t n) { return n == 0 ? BulkTestDevice::OutEnd{50, true} : BulkTestDevice::OutEnd{5000}; };
  const std::string path = Plug();
  FileHandle out;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t k = 0; k < 3; ++k) bytes.emplace_back(64, k);
  Writes writes;
  for (const std::vector<uint8_t>& b : bytes) writes.push_back(host_.io().StartWrite(out, b));
  ASSERT_TRUE(writes[0]->Wait(2000));
  EXPECT_EQ(writes[0]->Result().status, STATUS_UNSUCCESSFUL);
  for (size_t k = 1; k < writes.size(); ++k) {
    // Their bytes must not follow the gap: they end at once, cancelled.
    ASSERT_TRUE(writes[k]->Wait(2000)) << k;
    EXPECT_EQ(writes[k]->Result().status, STATUS_CANCELLED) << k;
  }
  device_->outEnd = nullptr;
  EXPECT_EQ(host_.io().Write(out, std::vector<uint8_t>{9}).status, STATUS_SUCCESS);
}

TEST_F(BulkPipesTest, WritesUnderWayEndAtACancelAnAbortAClose) {
  device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{10000}; };
  const std::string path = Plug();
  enum class End { kCancel, kAbort, kClose };
  for (const End end : {End::kCancel, End::kAbort, End::kClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    FileHandle out;
    ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
    const std::vector<uint8_t> bytes(64, 1);
    Writes writes;
    for (int k = 0; k < 3; ++k) writes.push_back(host_.io().StartWrite(out, bytes));
    if (end == End::kClose) {
      out.Close();
    } else {
      const uint32_t code = end == End::kCancel ? IOCTL_PIPE_CANCEL : IOCTL_PIPE_ABORT;
      ASSERT_EQ(host_.io().DeviceIoControl(out, code, {}, {}).status, STATUS_SUCCESS);
    }
    for (const auto& w : writes) {
      ASSERT_TRUE(w->Wait(2000));
      EXPECT_EQ(w->Result().status, STATUS_CANCELLED);
    }
    if (end == End::kClose) continue;
    // A cancel has no lasting effect; an abort ends every later write too.
    device_->outEnd = nullptr;
    EXPECT_EQ(host_.io().Write(out, std::vector<uint8_t>{1}).status,
              end == End::kCancel ? STATUS_SUCCESS : STATUS_CANCELLED);
    device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{10000}; };
  }
}

TEST_F(BulkPipesTest, DeviceThatGoesEndsTheWritesUnderWay) {
  device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{10000}; };
  const std::string path = Plug();
  FileHandle out;
  ASSERT_EQ(Open(path + "\\PIPE01", &out), STATUS_SUCCESS);
  const std::vector<uint8_t> bytes(64, 1);
  Writes writes;
  for (int k = 0; k < 2; ++k) writes.push_back(host_.io().StartWrite(out, bytes));
  // The removal runs on the PnP manager's thread; the writes' ends come to
  // this one, which waits for them.
  backend_->Unplug(port_);
  for (const auto& w : writes) {
    ASSERT_TRUE(w->Wait(5000));
    EXPECT_EQ(w->Result().status, STATUS_DEVICE_NOT_CONNECTED);
  }
  host_.kernel().pnp().WaitIdle();
  EXPECT_EQ(host_.io().Write(out, std::vector<uint8_t>{1}).status, STATUS_DEVICE_NOT_CONNECTED);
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
