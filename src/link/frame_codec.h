#pragma once
// The bytes of the RAM loader's command protocol, without any I/O: the
// 64-byte command and response frames, the command codes, the protocol's
// single bytes and fixed sizes, its CRC and the USB loader's page ECC. The
// exchanges (target_protocol.h) and anything that parses what a handset
// sent build on these.

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/target_link.h"

namespace tarnoset {

inline constexpr uint16_t FrameMagic = 0xAA55;  // bytes 0x55, 0xAA on the wire

// Command codes (16-bit, offset 2 of a CommandFrame).
enum CommandCode : uint16_t {
  CMD_SET_BAUD_RATE = 4,
  CMD_READ_NAND_ID = 5,
  CMD_SET_NAND_PARAM = 6,
  CMD_GET_IBT = 7,
  CMD_WRITE_MULTI_PAGE = 8,
  CMD_WRITE_BLOCK_SP = 9,
  CMD_ERASE_BLOCK = 10,
  CMD_READ_BLOCK = 11,
  CMD_READ_PAGE = 13,
  CMD_INIT_SDI = 14,
  CMD_GET_MANAGER_BLOCK = 20,
};

// Single bytes of the protocol.
inline constexpr uint8_t kAck = 0x4F;          // 'O': command (and its data) done
inline constexpr uint8_t kLoaderStart = 0xBE;  // the loader runs (serial, 115200 8N1)

// Byte counts of the fixed answers.
inline constexpr size_t kManagerBlockBytes = 4108;
inline constexpr size_t kEccBytesPerPage = 32;  // 8 NandEcc words (USB writes)
inline constexpr size_t kUsbPieceBytes = 65536;
inline constexpr size_t kMaxSmallPageBytes = 65536;

// CRC word value meaning "the loader gives no CRC".
inline constexpr uint32_t kNoCrc = 0xFFFFFFFF;

// A command: magic, code, parameters P1..P7 (offsets 4..28). Every other
// byte on the wire is zero.
struct CommandFrame {
  uint16_t magic = FrameMagic;
  uint16_t code = 0;
  std::array<uint32_t, 7> params{};  // params[0] is P1

  FrameBytes Pack() const;
  // For the handset side (emulator, tests): the bytes as they are, magic
  // and the zero tail unchecked.
  static CommandFrame Unpack(const FrameBytes& bytes);
};

// An answer: magic (offset 0), an unexamined word (2), result words R1..R13
// (offsets 4..52), the data CRC (56) and the status (60).
struct ResponseFrame {
  uint16_t magic = 0;
  uint16_t code = 0;
  std::array<uint32_t, 13> words{};  // words[0] is R1
  uint32_t crc = 0;
  uint32_t status = 0;

  static ResponseFrame Unpack(const FrameBytes& bytes);
  FrameBytes Pack() const;
  // The 32-bit word at a byte offset 4..60 (the SDI check reads 12..56).
  uint32_t WordAt(size_t offset) const;
};

// CRC-32/JAMCRC: reflected polynomial 0xEDB88320, continued from `start`
// (the protocol always starts at 0xFFFFFFFF), no final inversion.
// Crc32(0xFFFFFFFF, "123456789") == 0x340BC6D9.
uint32_t Crc32(uint32_t start, const uint8_t* bytes, size_t n);
inline uint32_t Crc32(const uint8_t* bytes, size_t n) { return Crc32(0xFFFFFFFF, bytes, n); }

// The 22-bit Hamming code of 256 bytes that the USB loader returns for each
// 256-byte piece it programmed (SmartMedia layout, nothing inverted):
// line parity bytes L0, L1 and six column parity bits, L0 << 14 | L1 << 6 | c.
uint32_t NandEcc(const uint8_t* bytes256);

}  // namespace tarnoset
