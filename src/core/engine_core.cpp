#include "core/engine_core.h"

namespace tarnoset {

EngineCore::EngineCore(LinkKind kind, int32_t comPort) : policy_(&EnginePolicyOf(kind)), reporter_(kind) {
  settings_.comPort = comPort;
}

EngineCore::~EngineCore() = default;

void EngineCore::SetDebugMode(bool on) {
  settings_.debugMode = on;
  reporter_.SetDebugMode(on);
}

void EngineCore::SetRange(uint32_t start, uint32_t end) {
  settings_.rangeStart = start;
  settings_.rangeEnd = end;
}

void EngineCore::BeginRun() {
  std::lock_guard lock(holdMutex_);
  stopPending_ = false;
  stop_.Reset();
  reporter_.ResetEvents();
  SetResult(kResultOk);
  runBegun_ = true;
  // Replayed after the clearing above, which would otherwise wipe out the early stop.
  if (stopBeforeRun_) {
    stopBeforeRun_ = false;
    StopNow();
  }
}

void EngineCore::RequestStop() {
  std::lock_guard lock(holdMutex_);
  // runBegun_ is never set back, so this applies only before the first BeginRun.
  if (!runBegun_) stopBeforeRun_ = true;
  if (holding_) {
    stopPending_ = true;
    return;
  }
  StopNow();
}

// Callers already hold holdMutex_, which is not recursive, so this must not lock it again.
void EngineCore::StopNow() {
  // The result first: a wait woken by the signal tests the flag or the
  // result, and either must already say "stopped".
  SetResult(kResultStopped);
  stop_.Request();
}

void EngineCore::HoldStop() {
  std::lock_guard lock(holdMutex_);
  holding_ = true;
}

void EngineCore::ReleaseStop() {
  std::lock_guard lock(holdMutex_);
  holding_ = false;
  if (stopPending_) {
    stopPending_ = false;
    StopNow();
  }
}

}  // namespace tarnoset
