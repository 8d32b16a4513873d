/*
 * Parses comma-separated text into chip ID bytes or a chip geometry, checks geometries against the
 * emulator's limits and looks up built-in chips by ID. Both parsers split the text first, work on
 * local copies and write the caller's object only after every field has passed. Failures come back
 * as text, in `error` from the parsers and as the returned string from the geometry check.
 */
#include "sim/nand_geometry.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/format.h"

namespace tarnoset::sim {
namespace {

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  // std::getline yields no field after a final comma, so the empty one is added by hand: "1,"
  // gives two parts and the callers' field counts see it. Empty text gives no parts at all.
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

bool ParseUnsigned(std::string text, uint64_t limit, uint64_t& value) {
  uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
    scale = 1024;
    text.pop_back();
  }
  // Twelve digits times 1024 stay near 10^15, so nothing overflows 64 bits before the limit is
  // checked. "128K" gives 131072; a lone "K" is empty by now and fails.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtoull(text.c_str(), nullptr, 10) * scale;
  return value <= limit;
}

}  // namespace

std::string CheckGeometry(const NandGeometry& g) {
  if (g.blockCount == 0 || g.blockCount > kMaxBlocks) return Format("block count must be 1..%u", kMaxBlocks);
  if (g.pageSize == 0 || g.pageSize > kMaxPageSize) return Format("page size must be 1..%u", kMaxPageSize);
  if (g.spareSize > kMaxSpareSize) return Format("spare size must be at most %u", kMaxSpareSize);
  // The page size is known to be non-zero here, so the remainder cannot divide by zero. Blocks of
  // 128 KiB with 2048-byte pages leave 0 and hold 64 pages.
  if (g.blockSize == 0 || g.blockSize % g.pageSize != 0) return "block size must be a whole number of pages";
  if (g.PagesPerBlock() > kMaxPagesPerBlock) return Format("at most %u pages per block", kMaxPagesPerBlock);
  if (g.RawBytes() > kMaxRawBytes) return "the chip is larger than 16 GiB";
  return {};
}

const std::vector<ChipModel>& BuiltInChips() {
  // The large-page parts answer four ID bytes; the small-page parts answer
  // two and repeat them, as two-cycle ID chips do when read on.
  static const std::vector<ChipModel> chips = {
      {{0xEC, 0xA1, 0x00, 0x15}, {1024, 128 * 1024, 2048, 64}},
      {{0xEC, 0xAA, 0x00, 0x15}, {2048, 128 * 1024, 2048, 64}},
      {{0x20, 0xA1, 0x00, 0x15}, {1024, 128 * 1024, 2048, 64}},
      {{0x20, 0xAA, 0x00, 0x15}, {2048, 128 * 1024, 2048, 64}},
      {{0x20, 0x35, 0x20, 0x35}, {2048, 16 * 1024, 512, 16}},
      {{0x20, 0x36, 0x20, 0x36}, {4096, 16 * 1024, 512, 16}},
  };
  return chips;
}

std::optional<ChipModel> FindBuiltInChip(uint8_t maker, uint8_t device) {
  for (const ChipModel& chip : BuiltInChips()) {
    if (chip.id[0] == maker && chip.id[1] == device) return chip;
  }
  return std::nullopt;
}

bool ParseIdBytes(const std::string& text, ChipId& id, size_t* count, std::string& error) {
  const std::vector<std::string> parts = SplitCommas(text);
  if (parts.size() != 2 && parts.size() != 4) {
    error = "ID bytes are two or four hex bytes, e.g. EC,A1 or EC,A1,00,15: '" + text + "'";
    return false;
  }
  ChipId parsed = id;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(p.c_str(), &end, 16);
    // Two characters can still be out of range: "-1" wraps to the largest unsigned long, which the
    // last test rejects.
    if (p.empty() || p.size() > 2 || *end != '\0' || errno != 0 || v > 0xFF) {
      error = "not a hex byte: '" + p + "'";
      return false;
    }
    parsed[i] = static_cast<uint8_t>(v);
  }
  id = parsed;
  if (count) *count = parts.size();
  return true;
}

bool ParseGeometry(const std::string& text, NandGeometry& geometry, std::string& error) {
  const std::vector<std::string> parts = SplitCommas(text);
  uint64_t v[4] = {};
  if (parts.size() != 4) {
    error = "geometry is BLOCKS,BLOCK_BYTES,PAGE_BYTES,SPARE_BYTES: '" + text + "'";
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    // The limit keeps the casts to 32 bits below lossless.
    if (!ParseUnsigned(parts[i], UINT32_MAX, v[i])) {
      error = "not a number: '" + parts[i] + "'";
      return false;
    }
  }
  NandGeometry g{static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                 static_cast<uint32_t>(v[3])};
  // A usable geometry gives empty text, so success also clears an earlier message in `error`.
  error = CheckGeometry(g);
  if (!error.empty()) return false;
  geometry = g;
  return true;
}

std::string IdText(const ChipId& id) { return Format("%02X,%02X,%02X,%02X", id[0], id[1], id[2], id[3]); }

}  // namespace tarnoset::sim
