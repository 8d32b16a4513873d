#pragma once
// UartLoader: the engine of a run over the serial port. Run carries one work
// mode from the first contact with the handset's boot ROM to the end: open
// the port, catch the ROM, prepare it and send the RAM loader, switch to the
// loader's speed, identify the chip, read the IBT, send the NAND parameters,
// read the manager block, build the target partition tables, then the
// operation phase of the mode, then the common ending.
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
  // Steps 2 to 15: everything before the operation phase. 0 or the failing
  // step's result (the error message set).
  int32_t Prepare();
  int32_t OperationPhase(WorkMode mode);
  void CommonEnding();

  std::string portName_;
  SerialPort port_;
  SerialTargetLink link_;
  FlashContext flash_;
};

}  // namespace tarnoset
