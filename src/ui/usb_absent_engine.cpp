#include "ui/usb_absent_engine.h"

#include "platform/waits.h"

namespace tarnoset {

int32_t UsbAbsentEngine::Run(WorkMode) {
  BeginRun();
  Reporter().ShowStatus("Searching DFU device...");
  // The search has no time limit: only a stop ends it.
  const platform::Waitable stop = StopWaitable();
  bool stopped = false;
  while (!StopRequested()) {
    // Without a wake-up object the flag is looked at now and then.
    platform::WaitForAny(&stop, 1, stop == platform::kNoWaitable ? 50 : -1, &stopped);
  }
  Reporter().WriteLog("\nno dfu device attached!\n");
  SetResult(-1);
  Reporter().CloseLog();
  return Result();
}

}  // namespace tarnoset
