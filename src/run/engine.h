#pragma once
// One engine per run and link: UartLoader on the serial port, UsbLoader on
// USB. Both run a work mode from the first contact with the handset's boot
// ROM to the common ending, on the calling thread, and hold their state in
// the EngineCore they derive from (settings, reporter, result, stop flag,
// error message, the policy of their link). Each brings its RAM loader up
// on its own link; what follows is written once here (RunOnLink): the
// preparation, the operation phase and the ending. The run controller owns
// the engine and its worker thread; front ends do not make engines
// themselves.

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_core.h"
#include "core/work_mode.h"
#include "flash/chip_identification.h"
#include "flash/flash_context.h"
#include "link/flash_chip.h"

namespace tarnoset {

// Both engines: no handset answered within RunSettings::handsetWaitMs.
inline constexpr int32_t kNoHandsetInTime = -90;
// Its error message: "no handset answered within N s".
std::string NoHandsetText(uint32_t waitMs);
// Both engines' error message when the RAM loader could not be loaded
// (`code` the image's or the transfer's).
std::string LoaderLoadFailedText(int32_t code);

// What a run found out about the handset, valid once Run returned. Each
// part is set only when its phase passed in this run.
struct RunFindings {
  bool chipIdentified = false;
  ChipId chipId{};
  FlashChipInfo chip;
  bool ibtRead = false;
  std::vector<int32_t> badBlocks;  // the IBT's bad blocks
  bool managerBlockRead = false;   // the handset was asked for it and answered
  bool managerBlockValid = false;
  // The preparation passed and the operation phase of the mode began.
  bool operationPhaseReached = false;
  // Serial: why the port could not be opened (an errno value), else 0.
  int portError = 0;
  // --verify: each image compared with its read-back.
  std::vector<ImageCheck> imageChecks;
};

class Engine : public EngineCore {
 public:
  using EngineCore::EngineCore;

  // The whole run on the calling thread. Returns the result (0 success,
  // otherwise the failing phase's code, 1 when stopped early enough). A mode
  // outside the list (the window passes -1 for a typed mode) runs no
  // operation phase and succeeds.
  virtual int32_t Run(WorkMode mode) = 0;

  virtual RunFindings Findings() const = 0;

 protected:
  // At the start of Run: the core's run begins, the message is cleared and
  // what the last run found is forgotten.
  void BeginEngineRun();
  // Sets the message and the result; returns the result.
  int32_t Fail(int32_t result, const std::string& message);
  // The chip, the IBT's bad blocks, the manager block, how far the run got
  // and the --verify checks, from what this run recorded and from `flash`
  // (nullptr: the engine has no flash context).
  RunFindings CommonFindings(const FlashContext* flash) const;

  // The run after BeginEngineRun, over the link of `flash`: StartLoader
  // brings the RAM loader up; then the preparation both links share
  // (identify the chip, read the IBT, send the NAND parameters, read the
  // manager block, build the target partition tables; a failure ends with
  // the policy's code for it); CheckLoader; the operation phase of `mode`;
  // the common ending, with CloseLink where the policy puts it. Returns the
  // result.
  int32_t RunOnLink(WorkMode mode, FlashContext& flash);

  // What the preparation recorded in this run; each valid once its phase
  // passed. The flash context refers to chip_.
  FlashChipInfo chip_;
  ChipId chipId_{};
  bool chipIdentified_ = false;
  bool ibtRead_ = false;
  bool managerBlockAsked_ = false;
  int32_t managerBlockResult_ = 0;  // GetManagerBlock: 0 read, -1 none on the handset
  bool operationPhaseReached_ = false;

 private:
  // The link's own steps of RunOnLink. StartLoader: from the first contact
  // to a RAM loader that takes commands; CheckLoader: what the link checks
  // of the loader before the operation phase. Each returns 0 or the failing
  // step's result, with the result and the error message set. CloseLink
  // releases the link whatever happened.
  virtual int32_t StartLoader() { return 0; }
  virtual int32_t CheckLoader() { return 0; }
  virtual void CloseLink() {}

  // The preparation both links share; 0 or the failing step's code.
  int32_t PrepareTarget(FlashContext& flash);
  void CommonEnding();
};

}  // namespace tarnoset
