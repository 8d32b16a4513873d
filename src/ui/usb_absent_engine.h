#pragma once
// The window's USB run while this build has no USB link: it behaves as the
// USB run does when no handset's boot ROM is attached. It shows "Searching
// DFU device...", waits for a device that cannot appear until Stop is
// pressed, logs "no dfu device attached!" and ends stopped (result -1, no
// failure display). As soon as the engine factory can make a USB engine,
// the window uses that one instead.

#include "run/engine.h"

namespace tarnoset {

class UsbAbsentEngine : public Engine {
 public:
  UsbAbsentEngine() : Engine(LinkKind::kUsb) {}
  int32_t Run(WorkMode mode) override;
  RunFindings Findings() const override { return {}; }
};

}  // namespace tarnoset
