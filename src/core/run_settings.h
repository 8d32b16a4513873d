#pragma once
// What Start writes into a new engine before its worker thread starts. The
// engine reads these during the run and never changes them.

#include <cstdint>
#include <functional>
#include <string>

#include "core/run_events.h"
#include "platform/waits.h"

#include "ptt/partition_table.h"

namespace tarnoset {

// Index of the window's baud list: the speed the serial run switches to once
// the loader runs.
enum class BaudChoice : int32_t {
  Stay115200 = 0,
  Baud460800 = 1,
  Baud921600 = 2,
};

struct RunSettings {
  // Serial only: the number after "COM" of the chosen port name (0 when no
  // port was listed). Given to the serial engine when it is made.
  int32_t comPort = 0;

  // ReadCode: the full path of the read-back file (upload.ptt for the
  // partition range). CodeUpgrade: the PTT file. EraseFlash: unused.
  std::string outputPath;

  // The window's debug mode at Start: error boxes, dl_log.txt, bbm_rcb.bin.
  bool debugMode = false;

  // Index into the range list of the run's mode (UpgradeRange, ReadRange,
  // EraseRange). Kept as the raw index: an index the list does not have is
  // a case the runs handle.
  int32_t rangeIndex = 0;

  // Byte addresses of the flash chosen in the range dialog; 0 until chosen.
  uint32_t rangeStart = 0;
  uint32_t rangeEnd = 0;

  // Serial only: a BaudChoice value.
  int32_t baudChoice = 0;

  // How long the run waits for the handset to answer (the serial boot ROM,
  // the DFU device) before it fails; 0: until it is stopped.
  uint32_t handsetWaitMs = 0;

  // The program folder of the run, ending in '/': FlashChip.ini, the RAM
  // loader overrides and (unless the reporter has a log path) dl_log.txt.
  // Empty: no chip file, no override, no log.
  std::string programFolder;

  // Folder of the images and read-back files, ending in '/'. ReadCode: the
  // program folder's "upload_nand/"; otherwise the folder of the last parsed
  // PTT file (empty when none was parsed).
  std::string dataFolder;

  // The partition table as last parsed, taken whole with all 16 slots
  // whatever its count. Not set for ReadCode, where the handset's own table
  // is read back instead; an EraseFlash run gets whatever was parsed last
  // (or an empty table). Images are opened in dataFolder, not in the
  // table's own dataFolder field.
  PartitionTable partitionTable;

  // CodeUpgrade: after the upgrade, read the boot image and every partition
  // back into verifyFolder (ending in '/') and compare them with what was
  // written.
  bool verify = false;
  std::string verifyFolder;

  // Debug mode: where the manager block read from the handset is saved;
  // empty: bbm_rcb.bin in dataFolder. Runs side by side each name their own.
  std::string badBlockMapPath;

  // EraseFlash, area range: asked on the worker thread once the chip is
  // known, when the area's whole blocks reach block 0, the EEROM area or the
  // reservoir; the run erases only on true. `stop` turns ready on a
  // stop request, which should end the question with false. Unset: no
  // question (the window's range dialog is the choice).
  std::function<bool(const EraseArea& area, platform::Waitable stop)> confirmAreaErase;
};

}  // namespace tarnoset
