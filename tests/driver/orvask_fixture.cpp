/*
 * Loads the driver in a host, plugs a model device into its bus, sends requests through a handle
 * and checks at the end that the driver left no pool memory behind. SetUp has to start the bus
 * before Plug, and Plug sets the device and port that the other helpers rely on. The finished flag
 * keeps TearDown from shutting down a host that FinishAndReadTrace has already unloaded.
 */
#include "orvask_fixture.h"

#include <algorithm>
#include <thread>

namespace tarnoset::orvask::test {

using namespace kernel;

// Runs while host_ is being constructed, so clock and dir must stay declared before host_ in the
// class.
HostOptions OrvaskTest::Options(uint8_t wdmMinor) {
  HostOptions options;
  options.clock = &clock;
  options.traceFile = dir.File("trace.bin");
  options.wdmMinor = wdmMinor;
  return options;
}

void OrvaskTest::SetUp() {
  ASSERT_EQ(host_.loadStatus(), STATUS_SUCCESS);
  driver_ = host_.driver();
  ASSERT_EQ(host_.traceStatus(), STATUS_SUCCESS);
  backend = &host_.StartBus<usb::InProcessBackend>();
}

void OrvaskTest::TearDown() {
  if (!finished) host_.Shutdown();
  EXPECT_EQ(kernel().pool().Outstanding(), 0u);
  if (driver_ != nullptr) {
    EXPECT_FALSE(DebugPrintActive(TraceOf(driver_)));
  }
}

uint32_t OrvaskTest::Plug(sim::DfuDeviceOptions options, usb::PortOptions portOptions) {
  device = std::make_shared<sim::DfuDevice>(options);
  port = backend->Plug(device, portOptions);
  kernel().pnp().WaitIdle();
  return port;
}

DeviceObject* OrvaskTest::Fdo() {
  DeviceObject* pdo = Pdo();
  return pdo != nullptr ? pdo->AttachedDevice : nullptr;
}

void OrvaskTest::WaitForDeviceRequests(uint64_t count) {
  while (device->Requests() < count) std::this_thread::yield();
}

FileHandle OrvaskTest::Open() {
  FileHandle handle;
  const std::vector<std::string> paths = host_.Interfaces();
  EXPECT_EQ(paths.size(), 1u);
  if (paths.empty()) return handle;
  EXPECT_EQ(host_.io().OpenDevice(paths.front(), &handle), STATUS_SUCCESS);
  return handle;
}

Reply OrvaskTest::Ioctl(FileHandle& handle, uint32_t code, std::vector<uint8_t> in, size_t outLength) {
  Reply reply;
  // The filler makes bytes that the driver counts but does not write stand out. The later resize
  // keeps the smaller of buffer and count: a download reporting 4 bytes with outLength 0 leaves
  // out empty.
  reply.out.assign(outLength, 0xEE);
  const IoResult result = host_.io().DeviceIoControl(handle, code, in, reply.out);
  reply.status = result.status;
  reply.bytes = result.bytes;
  reply.out.resize(std::min<size_t>(reply.out.size(), result.bytes));
  return reply;
}

std::vector<std::string> OrvaskTest::FinishAndReadTrace() {
  host_.Shutdown();
  finished = true;
  const std::string bytes = dir.Read("trace.bin");
  std::vector<std::string> lines;
  for (const TraceRecord& record : ParseTraceRecords({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) {
    EXPECT_EQ(record.driverName, "Usb checked");
    lines.push_back(record.message);
  }
  return lines;
}

bool OrvaskTest::TraceHas(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace tarnoset::orvask::test
