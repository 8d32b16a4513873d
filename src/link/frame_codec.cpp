#include "link/frame_codec.h"

#include <array>

#include <zlib.h>

#include "common/little_endian.h"

namespace tarnoset {

FrameBytes CommandFrame::Pack() const {
  FrameBytes bytes{};
  StoreLe16(&bytes[0], magic);
  StoreLe16(&bytes[2], code);
  for (size_t i = 0; i < params.size(); ++i) StoreLe32(&bytes[4 + 4 * i], params[i]);
  return bytes;
}

CommandFrame CommandFrame::Unpack(const FrameBytes& bytes) {
  CommandFrame frame;
  frame.magic = LoadLe16(&bytes[0]);
  frame.code = LoadLe16(&bytes[2]);
  for (size_t i = 0; i < frame.params.size(); ++i) frame.params[i] = LoadLe32(&bytes[4 + 4 * i]);
  return frame;
}

ResponseFrame ResponseFrame::Unpack(const FrameBytes& bytes) {
  ResponseFrame frame;
  frame.magic = LoadLe16(&bytes[0]);
  frame.code = LoadLe16(&bytes[2]);
  for (size_t i = 0; i < frame.words.size(); ++i) frame.words[i] = LoadLe32(&bytes[4 + 4 * i]);
  frame.crc = LoadLe32(&bytes[56]);
  frame.status = LoadLe32(&bytes[60]);
  return frame;
}

FrameBytes ResponseFrame::Pack() const {
  FrameBytes bytes{};
  StoreLe16(&bytes[0], magic);
  StoreLe16(&bytes[2], code);
  for (size_t i = 0; i < words.size(); ++i) StoreLe32(&bytes[4 + 4 * i], words[i]);
  StoreLe32(&bytes[56], crc);
  StoreLe32(&bytes[60], status);
  return bytes;
}

// Offset 12 gives words[2], that is R3. An unaligned offset or one past 60 gives 0, which a caller
// cannot tell from a stored zero.
uint32_t ResponseFrame::WordAt(size_t offset) const {
  if (offset == 56) return crc;
  if (offset == 60) return status;
  if (offset >= 4 && offset <= 52 && offset % 4 == 0) return words[(offset - 4) / 4];
  if (offset == 0) return static_cast<uint32_t>(magic) | (static_cast<uint32_t>(code) << 16);
  return 0;
}

uint32_t Crc32(uint32_t start, const uint8_t* bytes, size_t n) {
  // zlib keeps the register inverted on both ends: JAMCRC(start) is the
  // complement of zlib's CRC continued from ~start.
  return ~static_cast<uint32_t>(crc32_z(~start & 0xFFFFFFFFul, bytes, n));
}

namespace {

// For each byte value: its parities over the bit groups of the column code
// (bits 0..5) and over all its bits (bit 6).
constexpr std::array<uint8_t, 256> kEccByteParities = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    auto parity = [v](unsigned mask) {
      unsigned x = v & mask, p = 0;
      for (; x != 0; x &= x - 1) p ^= 1;
      return p;
    };
    // For v = 0x01 the masks 0x55, 0x33, 0x0F and 0xFF see the bit: 0x01 | 0x04 | 0x10 | 0x40 =
    // 0x55.
    table[v] = static_cast<uint8_t>(parity(0x55) | parity(0xAA) << 1 | parity(0x33) << 2 | parity(0xCC) << 3 |
                                    parity(0x0F) << 4 | parity(0xF0) << 5 | parity(0xFF) << 6);
  }
  return table;
}();

}  // namespace

uint32_t NandEcc(const uint8_t* bytes256) {
  // The code is linear in the bytes, so it is taken from XORs of 64-bit
  // words rather than byte by byte (the USB path checks every page it
  // writes). Byte i sits in word i / 8, lane i % 8.
  //   column bits: the parities of the XOR of all bytes;
  //   row bit k of r3: the parity of the bytes whose index has bit k set;
  //   row bit k of r2: the same over the bytes whose index has it clear.
  uint64_t all = 0;
  uint64_t byWord[5] = {};  // index bits 3..7: the word's number
  // Unrolled, the word's number is known in each step and the XORs that
  // depend on it need no test (a page is 8 of these calls).
#pragma GCC unroll 32
  for (unsigned j = 0; j < 32; ++j) {
    const uint64_t w =
        static_cast<uint64_t>(LoadLe32(bytes256 + 8 * j)) | static_cast<uint64_t>(LoadLe32(bytes256 + 8 * j + 4)) << 32;
    all ^= w;
    if (j & 1) byWord[0] ^= w;
    if (j & 2) byWord[1] ^= w;
    if (j & 4) byWord[2] ^= w;
    if (j & 8) byWord[3] ^= w;
    if (j & 16) byWord[4] ^= w;
  }
  // Folded to a nibble and looked up in a 16-bit table: without a POPCNT
  // instruction in the baseline target, std::popcount is a library call.
  auto parity = [](uint64_t x) {
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return static_cast<uint8_t>((0x6996u >> (x & 0xF)) & 1);
  };
  // Index bits 0..2: the lane within the word.
  constexpr uint64_t kLanes[3] = {0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
  const uint8_t total = parity(all);
  uint8_t r3 = 0;
  for (unsigned k = 0; k < 3; ++k) r3 = static_cast<uint8_t>(r3 | parity(all & kLanes[k]) << k);
  for (unsigned k = 3; k < 8; ++k) r3 = static_cast<uint8_t>(r3 | parity(byWord[k - 3]) << k);
  const uint8_t r2 = static_cast<uint8_t>(total ? ~r3 : r3);
  uint64_t folded = all ^ (all >> 32);
  folded ^= folded >> 16;
  folded ^= folded >> 8;
  const uint8_t c = static_cast<uint8_t>(kEccByteParities[folded & 0xFF] & 0x3F);
  uint32_t l0 = 0;
  uint32_t l1 = 0;
  for (int k = 0; k < 4; ++k) {
    l0 |= ((r3 >> (7 - k)) & 1u) << (7 - 2 * k);
    l0 |= ((r2 >> (7 - k)) & 1u) << (6 - 2 * k);
    l1 |= ((r3 >> (3 - k)) & 1u) << (7 - 2 * k);
    l1 |= ((r2 >> (3 - k)) & 1u) << (6 - 2 * k);
  }
  return (l0 << 14) | (l1 << 6) | c;
}

}  // namespace tarnoset
