// The whole device control path with arbitrary codes, inputs and output
// lengths: the I/O manager, Orvask's dispatch and USB request layer, the bus
// driver and the DFU device model. Inputs can start with the device's real
// configuration descriptor (and a block number), so the DFU codes are reached.
//
// Input: mode byte, code (a byte index into the table or four bytes), output
// length (two bytes), then the input bytes.
//   mode bit 0: code from the table; bits 1-2: 0 raw input, 1 the
//   configuration descriptor then the bytes, 2 a block number, the
//   descriptor, then the bytes; bit 3: the descriptor's wTotalLength taken
//   from the fuzzer's bytes.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/control_interface.h"
#include "driver/host.h"
#include "driver/trace.h"
#include "kernel/kernel.h"
#include "sim/dfu/dfu_device.h"
#include "usb/in_process_backend.h"

using namespace tarnoset;

namespace {

// Downloads go nowhere, uploads give a fixed pattern: the device keeps no
// growing state across runs.
class Discard : public sim::DfuPayload {
 public:
  sim::DfuStatus Download(uint16_t, std::span<const uint8_t>) override { return sim::DfuStatus::OK; }
  sim::DfuStatus Manifest() override { return sim::DfuStatus::OK; }
  std::vector<uint8_t> Upload(bool, uint16_t block, uint16_t length) override {
    return std::vector<uint8_t>(block % 2 ? length : length / 2, 0x5A);
  }
};

struct World {
  World() : host(Options()) {
    backend = &host.StartBus<usb::InProcessBackend>();
    device = std::make_shared<sim::DfuDevice>();
    device->SetPayload(std::make_shared<Discard>());
    backend->Plug(device);
    host.kernel().pnp().WaitIdle();
    Reopen();
    // The trace queue full from the start: from then on each run's records
    // take the place of as many old ones, so that a run that keeps memory
    // is one that leaks, and libFuzzer's leak check per input stays on.
    orvask::TraceChannel& trace = orvask::TraceOf(host.driver());
    for (size_t i = 0; i < orvask::kMaxQueuedTraceRecords; ++i) orvask::DebugPrintMsg(trace, "fuzz_device_control");
  }
  ~World() {
    handle.Close();
    host.Shutdown();
    if (host.kernel().pool().Outstanding() != 0) {
      std::fprintf(stderr, "fuzz_device_control: %zu pool blocks left at the end\n",
                   host.kernel().pool().Outstanding());
      std::abort();
    }
  }
  // No collector: the trace is formatted and queued as usual, but no writer
  // thread allocates requests while a run counts them (the queue keeps its
  // newest records only, and is freed when the writer gives up, after 300 s).
  static orvask::HostOptions Options() {
    unsetenv("ORVASK_TRACE_FILE");
    return orvask::HostOptions{};
  }
  void Reopen() {
    handle.Close();
    host.kernel().pnp().WaitIdle();
    const auto paths = host.Interfaces();
    if (paths.empty() || !kernel::NT_SUCCESS(host.io().OpenDevice(paths.front(), &handle))) {
      std::fprintf(stderr, "fuzz_device_control: the device did not come back\n");
      std::abort();
    }
  }

  orvask::DriverHost host;
  usb::InProcessBackend* backend = nullptr;
  std::shared_ptr<sim::DfuDevice> device;
  kernel::FileHandle handle;
};

size_t Blocks(kernel::Pool& pool) {
  size_t n = 0;
  for (const char* tag : {"Irp ", "IoSB", "USBD", "UsbT"}) {
    n += pool.Outstanding(static_cast<uint32_t>(tag[0]) | static_cast<uint32_t>(tag[1]) << 8 |
                          static_cast<uint32_t>(tag[2]) << 16 | static_cast<uint32_t>(tag[3]) << 24);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 3) return 0;
  size_t at = 0;
  const uint8_t mode = data[at++];
  uint32_t code;
  if (mode & 1) {
    const auto names = orvask::ControlCodeNames();
    code = names[data[at++] % names.size()].code;
  } else {
    if (size < at + 4) return 0;
    code = static_cast<uint32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16) |
           static_cast<uint32_t>(data[at + 3]) << 24;
    at += 4;
  }
  if (size < at + 2) return 0;
  const size_t outLength = static_cast<size_t>(data[at] | data[at + 1] << 8);
  at += 2;

  std::vector<uint8_t> input;
  const int prefix = (mode >> 1) & 3;
  if (prefix == 2 && size >= at + 2) {
    input.insert(input.end(), data + at, data + at + 2);
    at += 2;
  }
  if (prefix == 1 || prefix == 2) {
    std::vector<uint8_t> config = world.device->ConfigurationDescriptor();
    if ((mode & 8) && size >= at + 2) {
      config[2] = data[at];
      config[3] = data[at + 1];
      at += 2;
    }
    input.insert(input.end(), config.begin(), config.end());
  }
  input.insert(input.end(), data + at, data + size);

  // A port cycle re-enumerates the device; a reset of the port stays.
  if (code == orvask::IOCTL_RESET_PORT) return 0;
  kernel::Pool& pool = world.host.kernel().pool();
  const size_t before = Blocks(pool);
  std::vector<uint8_t> output(outLength);
  const kernel::IoResult result = world.host.io().DeviceIoControl(world.handle, code, input, output);
  if (result.bytes > outLength && code != orvask::IOCTL_DFU_DNLOAD) {
    std::fprintf(stderr, "fuzz_device_control: %llu bytes for an output of %zu\n",
                 static_cast<unsigned long long>(result.bytes), outLength);
    std::abort();
  }
  if (Blocks(pool) != before) {
    std::fprintf(stderr, "fuzz_device_control: request blocks left behind\n");
    std::abort();
  }
  return 0;
}
