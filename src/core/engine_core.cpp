#include "core/engine_core.h"

namespace tarnoset {

EngineCore::EngineCore(LinkKind kind, int32_t comPort) : reporter_(kind) { settings_.comPort = comPort; }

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
  stop_.Reset();
  reporter_.ResetEvents();
  SetResult(kResultOk);
}

void EngineCore::RequestStop() {
  // The result first: a wait woken by the signal tests the flag or the
  // result, and either must already say "stopped".
  SetResult(kResultStopped);
  stop_.Request();
}

}  // namespace tarnoset
