#pragma once
// The handset on USB. Its boot ROM is a DFU device (1209:0001, interface
// 0xFE/0x01) whose downloads carry the ROM's letters and whose uploads carry
// the answers; 'J' starts what was loaded: the DFU device leaves the bus,
// and after a delay the second-stage device (1209:0002, one vendor
// interface, bulk IN 0x81 and bulk OUT 0x02) appears, running the USB
// flavour of the RAM loader on the same NAND model.
//
// Thread-safe: every face of the handset takes its lock.

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/boot_rom.h"
#include "sim/dfu/dfu_device.h"
#include "sim/handset_io.h"
#include "sim/nand_flash.h"
#include "sim/ram_loader.h"

namespace tarnoset::sim {

// The 'V' answer: SCROM version bytes 7..4, chipset bytes 1..0.
inline constexpr uint8_t kScromVersion[8] = {0x00, 0x62, 0x00, 0x00, 0x01, 0x00, 0x10, 0x62};

struct UsbHandsetOptions {
  // The boot ROM's DFU face (its IDs, busy phase and poll time, faults).
  DfuDeviceOptions dfu;
  uint16_t stageVendorId = 0x1209;
  uint16_t stageProductId = 0x0002;
  // The second stage appears this long after the ROM left the bus.
  uint32_t stageDelayMs = 200;
  // The loader never comes up as a device.
  bool noSecondStage = false;
  // Bulk endpoints of 512 bytes (high speed) instead of 64.
  bool highSpeed = false;
};

class UsbHandset final : public UsbPortOccupant {
 public:
  enum class Stage { kOff, kRom, kJumping, kGap, kLoader, kGone };

  UsbHandset(std::unique_ptr<NandFlash> flash, UsbHandsetOptions options = {});
  ~UsbHandset() override;

  // Switches the handset on (again): the boot ROM's DFU device is present
  // from `nowMs`, its memory empty, no loader running. The flash and the
  // faults stay.
  void PowerOn(uint64_t nowMs);
  // Switched off: nothing on the bus.
  void PowerOff();

  std::shared_ptr<UsbDeviceModel> Present(uint64_t nowMs) override;
  uint64_t NextChangeMs(uint64_t nowMs) override;

  Stage StageNow();
  // The DFU device of the present power-on (for tests: its state).
  std::shared_ptr<DfuDevice> RomDevice();
  // Image started by the last 'J' (empty when none).
  std::vector<uint8_t> StartedImage();

  // Changes under the handset's lock.
  void WithLock(const std::function<void(NandFlash&, HandsetFaults&)>& fn);
  NandFlash& Flash() { return *flash_; }
  void SetEventSink(EventSink sink);
  void SetWarningSink(std::function<void(const std::string&)> sink);

  const UsbHandsetOptions& Options() const { return options_; }
  // The loader's answers held back by the flash's busy times since power-on.
  Nanos FlashBusy();

 private:
  class RomPayload;
  class RomFace;
  class StageFace;
  friend class RomPayload;
  friend class RomFace;
  friend class StageFace;

  void Advance(uint64_t nowMs);  // with mutex_ held
  void Leave(uint64_t nowMs);    // the ROM jumps: its device goes

  const UsbHandsetOptions options_;
  std::mutex mutex_;
  HandsetIo io_;
  std::unique_ptr<NandFlash> flash_;
  std::unique_ptr<RamLoader> loader_;
  RomMemory memory_;
  Stage stage_ = Stage::kOff;
  uint64_t jumpAtMs_ = 0;
  uint64_t leftAtMs_ = 0;
  std::vector<uint8_t> started_;
  std::shared_ptr<DfuDevice> dfu_;
  std::shared_ptr<RomPayload> payload_;
  std::shared_ptr<UsbDeviceModel> romFace_;
  std::shared_ptr<UsbDeviceModel> stageFace_;
};

}  // namespace tarnoset::sim
