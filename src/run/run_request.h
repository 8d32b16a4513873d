#pragma once
// Everything a front end chooses for one run: the link and its device, the
// speed, the work mode and its range, the parsed partition table, where the
// files go, and debug mode. The engine factory turns it into an engine with
// its RunSettings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/link_kind.h"
#include "core/run_events.h"
#include "core/work_mode.h"
#include "platform/waits.h"
#include "ptt/partition_table.h"

namespace tarnoset::orvask {
class DriverHost;
}

namespace tarnoset {

struct RunRequest {
  LinkKind link = LinkKind::kSerial;
  // Serial: a device path or "COMn".
  std::string port;
  // USB: how the devices are reached ("" the default backend) and which one
  // ("" the first; VID:PID of the boot ROM).
  std::string usbBackend;
  std::string usbDevice;
  // USB: other runs use the same backend at the same time, so the run takes
  // only the second stage on its DFU device's own port (usbDevice is then
  // a bus id).
  bool usbSharedBackend = false;
  // USB: the drivers' host over the backend the caller chose (the
  // in-process one in tests). Without one the factory makes none.
  std::shared_ptr<orvask::DriverHost> usbHost;
  // Serial: the loader's speed after the boot (115200, 460800 or 921600).
  uint32_t baud = 115200;
  // Seconds to wait for the handset to answer before the run fails with
  // kNoHandsetInTime; 0 until stopped.
  uint32_t handsetWaitSeconds = 0;

  WorkMode mode = WorkMode::CodeUpgrade;
  // Index into the mode's range list; the byte addresses of the area ranges.
  int32_t rangeIndex = 0;
  uint32_t rangeStart = 0;
  uint32_t rangeEnd = 0;

  // CodeUpgrade: the parsed table (and every other mode whatever was parsed
  // last, as the window keeps it).
  PartitionTable table;
  // The program folder of the run: FlashChip.ini, the RAM loader overrides,
  // dl_log.txt and upload_nand/ (see request_builder.h). Ends in '/'.
  std::string programFolder;
  // See RunSettings::outputPath and dataFolder.
  std::string outputPath;
  std::string dataFolder;

  // Error boxes, dl_log.txt (opened by the controller for the run) and
  // bbm_rcb.bin.
  bool debug = false;
  // Where the debug log goes; "" dl_log.txt in the program folder.
  std::string logPath;
  // Where bbm_rcb.bin goes; "" the data folder.
  std::string badBlockMapPath;

  // CodeUpgrade: read back and compare afterwards, into this folder.
  bool verify = false;
  std::string verifyFolder;

  // EraseFlash, area range: see RunSettings::confirmAreaErase.
  std::function<bool(const EraseArea& area, platform::Waitable stop)> confirmAreaErase;
};

// The run's baud choice for a speed (0 stay at 115200, 1 460800, 2 921600).
int32_t BaudChoiceOf(uint32_t baud);

}  // namespace tarnoset
