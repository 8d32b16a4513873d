#pragma once
// The boot ROM's single-letter requests (BootRomRequest: one ASCII letter and
// its argument bytes, answered by 'O' or by raw bytes). The serial boot sends
// them on the port; the DFU boot carries the same letters in DFU downloads.

#include <cstdint>

namespace tarnoset {

// The boot ROM's requests used over the serial link (and over DFU).
enum BootRomRequest : uint8_t {
  kRomSetTimeout = 'T',
  kRomProductId = 'P',
  kRomInfo = 'Q',
  kRomDongle = 'D',
  kRomSetAddress = 'S',
  kRomReadWords = 'G',
  kRomLoad = 'L',
  kRomExecute = 'J',
};

inline constexpr uint8_t kRomAnnounce = 0x81;  // the ROM's byte at power-on
inline constexpr uint8_t kRomAck = 'O';

}  // namespace tarnoset
