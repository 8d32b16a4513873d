#pragma once
// A whole USB run in-process: both drivers in one host over the in-process
// backend, the emulator's USB handset on its port (boot ROM as DFU device,
// then the second stage running the USB loader), a chip of 1024 blocks of
// 16 KiB (pages 2048 + 64) that the program folder's FlashChip.ini knows.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/host.h"
#include "run/usb_loader.h"
#include "sim/flash_image.h"
#include "sim/nand_flash.h"
#include "sim/usb_handset.h"
#include "support/recording_view.h"
#include "support/temp_dir.h"
#include "usb/in_process_backend.h"

namespace tarnoset::test {

// A work mode the run does not know: preparation, then the ending.
inline constexpr WorkMode kNoOperation = static_cast<WorkMode>(-1);

inline constexpr uint32_t kUsbBlocks = 1024;
inline constexpr uint32_t kUsbBlockSize = 0x4000;

class UsbRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("FlashChip.ini",
                "[VERSION]\r\nDATE=2026-12-20\r\nVER=test\r\n[EC,F1]\r\nBLOCK_NUM=1024\r\nBLOCK_SIZE=16\r\n"
                "PAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n");
    backend_ = &host_->StartBus<usb::InProcessBackend>();
  }
  void TearDown() override {
    if (occupant_ != 0) backend_->UnplugOccupant(occupant_);
  }

  // Builds the handset (not yet plugged).
  void MakeHandset(sim::UsbHandsetOptions options = {}, std::vector<uint32_t> bad = {5, 300, 1020}) {
    const sim::ChipModel chip{{0xEC, 0xF1, 0x00, 0x15}, {kUsbBlocks, kUsbBlockSize, 2048, 64}};
    std::string error;
    auto image = sim::FlashImage::CreateInMemory(chip, bad, error);
    ASSERT_TRUE(image) << error;
    handset_ = std::make_shared<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(image)), options);
    handset_->SetEventSink([this](const nlohmann::json& event) {
      std::lock_guard lock(eventsMutex_);
      if (event.value("stage", "") == "loader") ++loaderEvents_;
      eventsCv_.notify_all();
    });
  }
  // Switches the handset on and plugs it (again).
  void PowerOn() {
    handset_->PowerOn(host_->timers().NowMs());
    if (occupant_ == 0) {
      occupant_ = backend_->PlugOccupant(handset_);
    } else {
      backend_->Refresh(occupant_);
    }
  }

  int32_t Run(UsbLoader& engine, WorkMode mode) {
    engine.BindView(&view_);
    return engine.Run(mode);
  }

  // Blocks until the loader has seen `count` commands.
  void WaitForLoaderEvents(uint64_t count) {
    std::unique_lock lock(eventsMutex_);
    ASSERT_TRUE(eventsCv_.wait_for(lock, std::chrono::seconds(20), [&] { return loaderEvents_ >= count; }))
        << "the loader did not see " << count << " commands within 20 s";
  }

  // The data bytes of a block as the flash holds them (0xFF when erased).
  std::string DataBlock(uint32_t block) {
    std::string bytes;
    const sim::NandGeometry& g = handset_->Flash().Geometry();
    const uint32_t pages = g.blockSize / g.pageSize;
    std::vector<uint8_t> page(g.pageSize + g.spareSize);
    for (uint32_t p = 0; p < pages; ++p) {
      handset_->WithLock([&](sim::NandFlash& flash, sim::HandsetFaults&) {
        flash.ReadPage(static_cast<uint64_t>(block) * pages + p, page.data(), page.size());
      });
      bytes.append(reinterpret_cast<const char*>(page.data()), g.pageSize);
    }
    return bytes;
  }

  bool Erased(uint32_t block) { return DataBlock(block).find_first_not_of('\xFF') == std::string::npos; }
  uint64_t LoaderEvents() {
    std::lock_guard lock(eventsMutex_);
    return loaderEvents_;
  }

  TempDir home_;
  std::shared_ptr<orvask::DriverHost> host_ = std::make_shared<orvask::DriverHost>();
  usb::InProcessBackend* backend_ = nullptr;
  std::shared_ptr<sim::UsbHandset> handset_;
  uint32_t occupant_ = 0;
  RecordingView view_;
  std::mutex eventsMutex_;
  std::condition_variable eventsCv_;
  uint64_t loaderEvents_ = 0;
};

}  // namespace tarnoset::test
