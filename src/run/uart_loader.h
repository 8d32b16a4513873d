#pragma once
// UartLoader: the engine of a run over the serial port. Run carries one work
// mode from the first contact with the handset's boot ROM to the end: open
// the port, catch the ROM, prepare it and send the RAM loader, switch to the
// loader's speed; then the preparation both engines share (Engine), the
// operation phase of the mode and the common ending, which closes the port.
//
// Made on the window's (or the CLI's) thread, run on one worker thread;
// RequestStop may come from the first thread at any time and ends every wait
// at once.

#include <cstdint>
#include <string>

#include "flash/chip_identification.h"
#include "flash/flash_context.h"
#include "link/flash_chip.h"
#include "link/uart/serial_port.h"
#include "link/uart/serial_target_link.h"
#include "run/engine.h"

namespace tarnoset {

// The results of the serial run's own steps (a port that cannot be opened
// passes OpenPort's code on); the shared preparation's are
// kSerialPreparationCodes.
inline constexpr int32_t kSerialNoBootRom = -1;      // the boot ROM did not answer
inline constexpr int32_t kSerialLoaderNotSent = -2;  // SendRamLoader failed
inline constexpr int32_t kSerialNo115200 = -3;       // the port would not switch to 115200
inline constexpr int32_t kSerialLoaderSilent = -4;   // no 0xBE from the loader
inline constexpr int32_t kSerialNo921600 = -5;       // the port would not switch to 921600
inline constexpr int32_t kSerialNo460800 = -6;       // the port would not switch to 460800
inline constexpr int32_t kSerialChipUnknown = kSerialPreparationCodes.chipUnknown;
inline constexpr int32_t kSerialIbtFailed = kSerialPreparationCodes.ibtFailed;
inline constexpr int32_t kSerialNandParamFailed = kSerialPreparationCodes.nandParamFailed;
inline constexpr int32_t kSerialManagerBlockFailed = kSerialPreparationCodes.managerBlockFailed;

class UartLoader final : public Engine {
 public:
  // `portName`: "COMn" (n 1..1024, /dev/ttyS(n-1)) or a device path.
  explicit UartLoader(std::string portName);
  ~UartLoader() override;

  int32_t Run(WorkMode mode) override;
  RunFindings Findings() const override;

  const std::string& PortName() const { return portName_; }
  SerialPort& Port() { return port_; }
  TargetLink& Link() { return link_; }
  // The chip and the records of the run, valid once their phase passed.
  const FlashChipInfo& Chip() const { return chip_; }
  const ChipId& ChipIdBytes() const { return chipId_; }
  bool ChipIdentified() const { return chipIdentified_; }
  FlashContext& Flash() { return flash_; }
  const FlashContext& Flash() const { return flash_; }
  // GetManagerBlock's result in this run (0 read, -1 none on the handset).
  int32_t ManagerBlockResult() const { return managerBlockResult_; }

 private:
  // Opens the port, catches the boot ROM, sends the RAM loader and brings
  // the line to the chosen speed.
  int32_t StartLoader() override;
  // Closes the port.
  void CloseLink() override;

  std::string portName_;
  SerialPort port_;
  SerialTargetLink link_;
  FlashContext flash_;
};

}  // namespace tarnoset
