#include "run/engine.h"

#include "common/format.h"

namespace tarnoset {

std::string NoHandsetText(uint32_t waitMs) { return Format("no handset answered within %u s", (waitMs + 999) / 1000); }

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
  findings.managerBlockRead = findings.ibtRead && managerBlockAsked_ && managerBlockResult_ <= 0;
  findings.managerBlockValid = findings.managerBlockRead && flash->managerBlock.IsValid();
  findings.operationPhaseReached = operationPhaseReached_;
  if (flash != nullptr) findings.imageChecks = flash->imageChecks;
  return findings;
}

}  // namespace tarnoset
