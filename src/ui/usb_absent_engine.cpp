#include "ui/usb_absent_engine.h"

#include <poll.h>

#include <cerrno>

namespace tarnoset {

int32_t UsbAbsentEngine::Run(WorkMode) {
  BeginRun();
  Reporter().ShowStatus("Searching DFU device...");
  // The search has no time limit: only a stop ends it.
  pollfd p{StopFd(), POLLIN, 0};
  while (!StopRequested()) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  Reporter().WriteLog("\nno dfu device attached!\n");
  SetResult(-1);
  Reporter().CloseLog();
  return Result();
}

}  // namespace tarnoset
