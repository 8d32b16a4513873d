/*
 * Pumps messages before sleeping, so a stop raised there skips the pause.
 */
#include "flash/flash_context.h"

#include "core/message_pump.h"

namespace tarnoset {

void FlashContext::PumpAndSleep(uint32_t ms) const {
  core.Pump().PumpMessages();
  SleepUnlessStopped(core, ms);
}

}  // namespace tarnoset
