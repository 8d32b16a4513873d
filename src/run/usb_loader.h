#pragma once
// UsbLoader: the engine of a run over USB. Run finds the handset's boot ROM
// as a DFU device through Orvask, reads its target information and loads
// the RAM loader over DFU, waits for the handset to come back as the
// second-stage device and opens its pipes; then the preparation both
// engines share (Engine) over the pipe link, the check of the loader's SDI
// interface, the operation phase of the mode and the common ending, which
// closes the DFU device and the pipes first.
//
// The drivers' host, over the backend the caller chose (in-process, USB/IP,
// libusb), is given to the engine: nothing of it is process-wide, and
// several engines may share one host (one handset each).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "driver/host.h"
#include "flash/chip_identification.h"
#include "flash/flash_context.h"
#include "link/flash_chip.h"
#include "link/usb/bulk_pipe_link.h"
#include "link/usb/dfu_boot_link.h"
#include "run/engine.h"

namespace tarnoset {

// The USB run's result codes; the shared preparation's are
// kUsbPreparationCodes.
inline constexpr int32_t kUsbNoDevice = -1;  // stopped while looking, or no links
inline constexpr int32_t kUsbOpenFailed = -2;
// The RAM loader could not be loaded over DFU: no second stage can come.
inline constexpr int32_t kUsbLoadFailed = -3;
inline constexpr int32_t kUsbChipUnknown = kUsbPreparationCodes.chipUnknown;
inline constexpr int32_t kUsbIbtFailed = kUsbPreparationCodes.ibtFailed;
inline constexpr int32_t kUsbNandParamFailed = kUsbPreparationCodes.nandParamFailed;
// The second stage did not come (the serial run's 100 is its IBT).
inline constexpr int32_t kUsbNoSecondStage = 100;
inline constexpr int32_t kUsbManagerBlockFailed = kUsbPreparationCodes.managerBlockFailed;
inline constexpr int32_t kUsbSdiFailed = -81;

class UsbLoader final : public Engine {
 public:
  // The second stage is looked for this many times at most, this far apart
  // (about 51 s in all).
  static constexpr int kDiscoveryAttempts = 102;
  static constexpr uint32_t kDiscoveryIntervalMs = 500;
  static constexpr uint32_t kSdiArgument = 0x20F00000;

  // `host`: the drivers over the chosen backend; without one the run ends at
  // once with -1. `device`: which boot ROM to take: "" the first one found,
  // "VID:PID" (hexadecimal) the first of those IDs.
  explicit UsbLoader(std::shared_ptr<orvask::DriverHost> host, std::string device = "");
  ~UsbLoader() override;

  int32_t Run(WorkMode mode) override;
  RunFindings Findings() const override;

  DfuBootLink* BootLink() { return boot_.get(); }
  BulkPipeLink* PipeLink() { return pipes_.get(); }
  const FlashChipInfo& Chip() const { return chip_; }
  // The DFU device's path and the second stage's, as found in this run.
  const std::string& DfuPath() const { return dfuPath_; }
  const std::string& DlvPath() const { return dlvPath_; }
  // GetManagerBlock's result in this run (0 read, -1 none on the handset).
  int32_t ManagerBlockResult() const { return managerBlockResult_; }

  // False when `device` is neither empty nor VID:PID.
  static bool ValidDeviceSelector(const std::string& device);

  // Asked at each look for the DFU device while none is there: a handset's
  // device that came but cannot be used (no permission, held by another
  // program). True with the message that ends the run (what failed and what
  // to try); the run then ends with kUsbOpenFailed instead of waiting on.
  using DeviceProblem = std::function<bool(std::string* message)>;
  void SetDeviceProblem(DeviceProblem check) { deviceProblem_ = std::move(check); }

 private:
  // Looks every 100 ms until the DFU device is there, the run is stopped,
  // or RunSettings::handsetWaitMs (0: no limit) passed. True with the path
  // found.
  bool WaitForDfuDevice();
  // The loader image and its transfer; the image's code (1001..1003), or
  // the transfer's.
  int32_t LoadRamLoader();
  // Finds and opens the DFU device, loads the RAM loader over it and waits
  // for the second stage, whose pipes it opens.
  int32_t StartLoader() override;
  // The loader's SDI interface.
  int32_t CheckLoader() override;
  // Closes the DFU device and the pipes.
  void CloseLink() override;

  std::shared_ptr<orvask::DriverHost> host_;
  std::string device_;
  DeviceProblem deviceProblem_;
  std::unique_ptr<DfuBootLink> boot_;
  std::unique_ptr<BulkPipeLink> pipes_;
  std::optional<FlashContext> flash_;
  std::string dfuPath_;
  std::string dlvPath_;
  std::string dlvName_;
};

}  // namespace tarnoset
