#pragma once
// The run's stop wake-up; what it waits on depends on the system.

#include "platform/stop_signal.h"

namespace tarnoset {

using platform::StopSignal;

}  // namespace tarnoset
