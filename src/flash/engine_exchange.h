#pragma once
// The ExchangeContext of an engine: what the command exchanges take from the
// run (its stop test, the message pump, the elapsed time and stop-aware
// pauses). The serial engine stops on its stop flag, the USB engine once its
// result is no longer 0.

#include "core/engine_core.h"
#include "link/target_protocol.h"

namespace tarnoset {

ExchangeContext MakeExchangeContext(EngineCore& engine);

// Sleeps `ms`, ending at once when the engine is asked to stop.
void SleepUnlessStopped(const EngineCore& engine, uint32_t ms);

}  // namespace tarnoset
