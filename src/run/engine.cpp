#include "run/engine.h"

#include "common/format.h"
#include "flash/erase.h"
#include "flash/manager_block_io.h"
#include "flash/target_tables.h"
#include "run/operation_phase.h"

namespace tarnoset {

std::string NoHandsetText(uint32_t waitMs) { return Format("no handset answered within %u s", (waitMs + 999) / 1000); }

std::string LoaderLoadFailedText(int32_t code) {
  return Format("\nError during load RAM loader image, error code = #%d.\n", code);
}

// chip_ and chipId_ keep their old values; chipIdentified_ tells whether they belong to this run.
void Engine::BeginEngineRun() {
  BeginRun();
  SetErrorMessage("");
  chipIdentified_ = false;
  ibtRead_ = false;
  managerBlockAsked_ = false;
  managerBlockResult_ = 0;
  operationPhaseReached_ = false;
}

int32_t Engine::Fail(int32_t result, const std::string& message) {
  SetErrorMessage(message);
  SetResult(result);
  return result;
}

RunFindings Engine::CommonFindings(const FlashContext* flash) const {
  RunFindings findings;
  findings.chipIdentified = chipIdentified_;
  findings.chipId = chipId_;
  findings.chip = chip_;
  findings.ibtRead = ibtRead_ && flash != nullptr;
  if (findings.ibtRead) {
    for (int32_t b = 0; b < chip_.BlockCount; ++b) {
      if (!flash->ibt.IsGoodBlock(b)) findings.badBlocks.push_back(b);
    }
  }
  // Both 0 (read) and -1 (none there) count as an answer. ibtRead implies a flash context, so the
  // next line may dereference it.
  findings.managerBlockRead = findings.ibtRead && managerBlockAsked_ && managerBlockResult_ <= 0;
  findings.managerBlockValid = findings.managerBlockRead && flash->managerBlock.IsValid();
  findings.operationPhaseReached = operationPhaseReached_;
  if (flash != nullptr) findings.imageChecks = flash->imageChecks;
  return findings;
}

int32_t Engine::RunOnLink(WorkMode mode, FlashContext& flash) {
  flash.imageChecks.clear();
  if (StartLoader() == 0 && PrepareTarget(flash) == 0 && CheckLoader() == 0) {
    Reporter().TakeStartTick();
    Reporter().SetPercentText(true);
    operationPhaseReached_ = true;
    // A mode without an operation (the window passes -1 for a typed mode)
    // leaves the result at 0: the run ends as a success.
    const int32_t result = RunOperationPhase(flash, mode);
    // A stop that came meanwhile keeps its 1 unless the phase failed itself.
    if (result != 0 || Result() == 0) SetResult(result);
  }
  CommonEnding();
  return Result();
}

int32_t Engine::PrepareTarget(FlashContext& flash) {
  RunReporter& reporter = Reporter();
  const EnginePolicy& policy = Policy();
  const PreparationCodes& codes = policy.preparation;
  // The failing step has set the error message; it shows in a box.
  const auto failed = [&](int32_t code) {
    reporter.ShowErrorBox(ErrorMessage());
    SetResult(code);
    return code;
  };

  reporter.ShowStatus("Get Flash information!");
  if (IdentifyChip(flash.link, *this, chip_, &chipId_) != 0) return failed(codes.chipUnknown);
  chipIdentified_ = true;

  if (policy.readingIbtStatus != nullptr) reporter.ShowStatus(policy.readingIbtStatus);
  if (ReadIbt(flash) != 0) return failed(codes.ibtFailed);
  ibtRead_ = true;
  if (SetNandParameters(flash.link, *this, chip_) != 0) return failed(codes.nandParamFailed);

  reporter.ShowStatus("Get MangrBlk!");
  managerBlockResult_ = GetManagerBlock(flash);
  managerBlockAsked_ = true;
  if (managerBlockResult_ > 0) {
    Fail(codes.managerBlockFailed, Format("Get MangrBlk Fail, #%d!", managerBlockResult_));
    reporter.ShowErrorBox(ErrorMessage());
    return codes.managerBlockFailed;
  }

  BuildTargetPartitionTables(Settings().partitionTable, flash.tableV2, flash.tableV3);
  return 0;
}

void Engine::CommonEnding() {
  const bool releaseFirst = Policy().releaseLinkBeforeOutcome;
  if (releaseFirst) CloseLink();
  RunReporter& reporter = Reporter();
  if (Result() == 0) {
    reporter.ShowSuccess();
  } else if (!StopRequested()) {
    reporter.ShowFailure();
    reporter.ShowStatus(ErrorMessage());
    reporter.ShowErrorBox(ErrorMessage());
  }
  if (!releaseFirst) CloseLink();
}

}  // namespace tarnoset
