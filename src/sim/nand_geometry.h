#pragma once
// The shape of an emulated NAND chip and the chips the emulator knows by
// their ID bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnoset::sim {

struct NandGeometry {
  uint32_t blockCount = 0;  // N
  uint32_t blockSize = 0;   // B, data bytes per block
  uint32_t pageSize = 0;    // P, data bytes per page
  uint32_t spareSize = 0;   // S, spare bytes per page

  uint32_t PagesPerBlock() const { return pageSize == 0 ? 0 : blockSize / pageSize; }
  uint32_t RawPageSize() const { return pageSize + spareSize; }
  uint64_t RawBlockSize() const { return uint64_t{PagesPerBlock()} * RawPageSize(); }
  uint64_t TotalPages() const { return uint64_t{blockCount} * PagesPerBlock(); }
  uint64_t RawBytes() const { return uint64_t{blockCount} * RawBlockSize(); }
  bool operator==(const NandGeometry&) const = default;
};

// The four bytes the chip answers to READ ID (maker, device, then two more).
using ChipId = std::array<uint8_t, 4>;

struct ChipModel {
  ChipId id{};
  NandGeometry geometry;
};

// The IBT has 2048 bytes, one bit per block: no chip can have more blocks.
inline constexpr uint32_t kMaxBlocks = 2048 * 8;
inline constexpr uint32_t kMaxPagesPerBlock = 4096;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr uint32_t kMaxSpareSize = 4096;
inline constexpr uint64_t kMaxRawBytes = uint64_t{16} << 30;

// Empty when the geometry is usable, otherwise why not.
std::string CheckGeometry(const NandGeometry& geometry);

// The built-in chips, in the order --help lists them.
const std::vector<ChipModel>& BuiltInChips();

// A built-in chip by its first two ID bytes.
std::optional<ChipModel> FindBuiltInChip(uint8_t maker, uint8_t device);

// "EC,A1" or "EC,A1,00,15" (hex bytes, comma separated). With two bytes only
// the rest of `id` is left as it was.
bool ParseIdBytes(const std::string& text, ChipId& id, size_t* count, std::string& error);

// "N,B,P,S" with B in bytes or with a K suffix (KiB): "1024,128K,2048,64".
bool ParseGeometry(const std::string& text, NandGeometry& geometry, std::string& error);

std::string IdText(const ChipId& id);

}  // namespace tarnoset::sim
