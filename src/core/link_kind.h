#pragma once
// The two links a run can take to the handset. The engine, its reporter and
// the link all name their kind with this one type.

#include <cstdint>

namespace tarnoset {

enum class LinkKind : uint8_t { kSerial, kUsb };

}  // namespace tarnoset
