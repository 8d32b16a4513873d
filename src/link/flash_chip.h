#pragma once
// The NAND chip's geometry as chip identification finds it, the quantities
// every flash operation derives from it, and the IBT (the loader's table of
// good blocks). The loader is only ever given block and page numbers; byte
// addresses exist only on the PC side.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnoset {

// Filled from the chip's section of FlashChip.ini. BlockSize is in bytes
// (the file gives kilobytes) and excludes the spare area. EraseTime and
// WriteTime are carried, never used.
struct FlashChipInfo {
  int32_t BlockCount = 0;
  int32_t BlockSize = 0;
  int32_t PageSize = 0;
  int32_t SpareSize = 0;
  int32_t EraseTime = 0;
  int32_t WriteTime = 0;
  friend bool operator==(const FlashChipInfo&, const FlashChipInfo&) = default;
};

// The last 74 blocks (not 64): EEROM area and reservoir.
inline constexpr int32_t ReservedTailBlocks = 74;

// Small-page chips (512-byte pages) are programmed with CMD_WRITE_BLOCK_SP
// and have no manager block to read back.
inline constexpr int32_t kSmallPageSize = 512;

// BlockSize must be a multiple of this.
inline constexpr int32_t kBlockSizeGrain = 16384;

inline int32_t PagesPerBlock(const FlashChipInfo& chip) { return chip.BlockSize / chip.PageSize; }

// One page as it travels: data only, or data followed by its spare bytes.
inline int32_t UnitSize(const FlashChipInfo& chip, bool withSpare) {
  return withSpare ? chip.PageSize + chip.SpareSize : chip.PageSize;
}

// The bytes of one block in raw (with spare) units.
inline int32_t RawBlockSize(const FlashChipInfo& chip) {
  return PagesPerBlock(chip) * (chip.PageSize + chip.SpareSize);
}

inline bool IsSmallPage(const FlashChipInfo& chip) { return chip.PageSize == kSmallPageSize; }

// Block of a byte offset or size from a partition table: signed division.
inline int32_t BlockOfOffset(const FlashChipInfo& chip, int32_t offset) { return offset / chip.BlockSize; }

// Block of RangeStart/RangeEnd of the window: unsigned division.
inline uint32_t BlockOfAddress(const FlashChipInfo& chip, uint32_t address) {
  return address / static_cast<uint32_t>(chip.BlockSize);
}

// The byte address of a block as the grid shows it ("0x%08X"), in unsigned
// arithmetic so that 16384 blocks of 128 KB do not overflow.
inline uint32_t BlockAddress(const FlashChipInfo& chip, int32_t block) {
  return static_cast<uint32_t>(block) * static_cast<uint32_t>(chip.BlockSize);
}

// First block of the reservoir: N - N / 50 - 2 (1024 -> 1002, 2048 -> 2006).
inline int32_t ReservoirStart(int32_t blockCount) { return blockCount - blockCount / 50 - 2; }
inline int32_t ReservoirStart(const FlashChipInfo& chip) { return ReservoirStart(chip.BlockCount); }

// First block of the reserved tail (the EEROM area begins there).
inline int32_t ReservedTailStart(const FlashChipInfo& chip) { return chip.BlockCount - ReservedTailBlocks; }

// The two flags of CMD_SET_NAND_PARAM: 0xFF or 0.
inline uint32_t SmallPageFlag(const FlashChipInfo& chip) { return IsSmallPage(chip) ? 0xFF : 0; }
inline uint32_t LargeArrayFlag(const FlashChipInfo& chip) {
  const int32_t limit = IsSmallPage(chip) ? 2048 : 1024;
  return chip.BlockCount > limit ? 0xFF : 0;
}

// The geometry checks of chip identification: BlockSize a positive multiple
// of 16384 and of PageSize, PageSize a positive multiple of 512, SpareSize
// not negative, a block count the flash operations can handle (more blocks
// than the reserved tail, no more than the IBT describes) and sizes whose
// byte counts fit the 32-bit fields.
bool IsUsableGeometry(const FlashChipInfo& chip);

// The IBT: one bit per block for blocks 0..16383, bit (b mod 8) of byte
// b / 8, 1 = good. Cleared (every block bad) before each read.
inline constexpr size_t kIbtBytes = 2048;
inline constexpr int32_t kIbtMaxBlocks = static_cast<int32_t>(kIbtBytes * 8);

struct Ibt {
  std::array<uint8_t, kIbtBytes> bytes{};

  void Clear() { bytes.fill(0); }
  // A block outside the table counts as bad.
  bool IsGoodBlock(int32_t block) const {
    if (block < 0 || block >= kIbtMaxBlocks) return false;
    return ((bytes[static_cast<size_t>(block) / 8] >> (block % 8)) & 1) != 0;
  }
  void SetGood(int32_t block, bool good) {
    if (block < 0 || block >= kIbtMaxBlocks) return;
    const uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
    uint8_t& byte = bytes[static_cast<size_t>(block) / 8];
    byte = good ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  }
};

}  // namespace tarnoset
