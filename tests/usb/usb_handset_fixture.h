#pragma once
// The USB handset plugged into the in-process backend on a manual clock,
// with a recording listener and a small DFU host written from the DFU
// document (independent of src/link).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/kernel.h"
#include "sim/host_client.h"
#include "sim/usb_handset.h"
#include "usb/backend_recorder.h"
#include "usb/backends/in_process/in_process_backend.h"
#include "usb/kernel_timers.h"

namespace tarnoset::usb::test {

using tarnoset::test::Bytes;

struct DfuStatusReply {
  bool ok = false;
  uint8_t status = 0;
  uint32_t pollMs = 0;
  uint8_t state = 0;
};

class UsbHandsetTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (backend) backend->SetListener(nullptr);
  }

  // Builds the handset and plugs it; the boot ROM's device arrives.
  void Start(sim::UsbHandsetOptions options = {}, std::vector<uint32_t> bad = {},
             sim::ChipModel chip = *sim::FindBuiltInChip(0xEC, 0xA1));

 public:
  // DFU requests on `device`.
  static TransferResult Control(BackendDevice& device, uint8_t type, uint8_t request, uint16_t value, Bytes& data);
  static DfuStatusReply GetStatus(BackendDevice& device);
  // One boot ROM request as a download: the block, its status, the
  // zero-length block and the last status. True when it ended in dfuIDLE.
  static bool Download(BackendDevice& device, const Bytes& payload);
  static Bytes Upload(BackendDevice& device);
  // 'S' 0, loads of at most 512 bytes, 'S' 0, 'J' on the ROM's device.
  static void LoadAndJump(BackendDevice& rom, const Bytes& image);

 protected:
  // 'S' 0, loads of at most 512 bytes, 'S' 0, 'J'; the ROM's device goes and
  // the second stage (the next arrival) comes after the stage delay.
  std::shared_ptr<BackendDevice> BootSecondStage(const Bytes& image);

 public:
  // A loader command over the bulk pipes, and the bytes of its answer.
  static bool Send(BackendDevice& device, uint16_t code, std::vector<uint32_t> params, const Bytes& data = {});
  static Bytes Read(BackendDevice& device, uint32_t n, uint32_t limitMs = 3000);

 protected:
  std::vector<nlohmann::json> Events() {
    std::lock_guard lock(eventsMutex);
    return events;
  }

  kernel::ManualClock clock;
  kernel::Kernel kernelObject{kernel::KernelOptions{&clock}};
  KernelTimers timers{kernelObject};
  std::unique_ptr<InProcessBackend> backend;
  Recorder recorder;
  std::shared_ptr<sim::UsbHandset> handset;
  uint32_t occupant = 0;
  std::mutex eventsMutex;
  std::vector<nlohmann::json> events;
  std::vector<std::string> warnings;
};

}  // namespace tarnoset::usb::test
