#include "flash/engine_exchange.h"

#include <climits>

#include "common/tick.h"
#include "core/message_pump.h"
#include "platform/waits.h"

namespace tarnoset {

void SleepUnlessStopped(const EngineCore& engine, uint32_t ms) {
  const uint32_t start = TickCount();
  for (;;) {
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= ms || engine.StopRequested()) return;
    const platform::Waitable stop = engine.StopWaitable();
    bool stopped = false;
    platform::WaitForAny(&stop, 1, static_cast<int>(ms - elapsed), &stopped);
  }
}

ExchangeContext MakeExchangeContext(EngineCore& engine) {
  ExchangeContext context;
  EngineCore* e = &engine;
  if (engine.Policy().endOnResult) {
    context.stopRequested = [e] { return e->Result() != 0; };
  } else {
    context.stopRequested = [e] { return e->StopRequested(); };
  }
  context.pumpMessages = [e] { e->Pump().PumpMessages(); };
  context.showElapsed = [e] { e->Reporter().ShowElapsed(); };
  context.pumpAndSleep = [e](uint32_t ms) {
    e->Pump().PumpMessages();
    SleepUnlessStopped(*e, ms);
  };
  return context;
}

}  // namespace tarnoset
