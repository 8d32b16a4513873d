#pragma once
// The loader's own checksum: reflected CRC-32 (polynomial 0xEDB88320), LSB
// first, no final inversion (JAMCRC). The handset computes it itself rather
// than sharing the host's routine, so a host-side mistake shows up as a
// mismatch instead of being mirrored.

#include <cstddef>
#include <cstdint>

namespace tarnoset::sim {

inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// Continues a CRC over `n` more bytes; start a new one with kCrcStart.
uint32_t LoaderCrc(uint32_t crc, const uint8_t* bytes, size_t n);

}  // namespace tarnoset::sim
