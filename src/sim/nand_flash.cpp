/*
 * Emulates the array operations of a NAND chip on top of a block image, which holds the contents,
 * and three tables of injected faults. Requests are checked against the geometry first, then
 * against bad blocks and armed faults, and only then reach the image. Reads consult neither bad
 * blocks nor faults, so damage from a weak cell shows up only in the data read back.
 */
#include "sim/nand_flash.h"

#include <algorithm>
#include <cstring>

namespace tarnoset::sim {

const char* FlashResultName(FlashResult result) {
  switch (result) {
    case FlashResult::kOk: return "ok";
    case FlashResult::kBadBlock: return "bad block";
    case FlashResult::kFault: return "injected fault";
    case FlashResult::kOutOfRange: return "out of range";
    case FlashResult::kStorage: return "image storage failed";
  }
  return "?";
}

std::array<uint8_t, 2048> NandFlash::Ibt() const {
  std::array<uint8_t, 2048> ibt{};
  for (uint32_t b = 0; b < Geometry().blockCount; ++b) {
    // Block 10, for example, is bit 2 of byte 1. The index stays inside the table only while the
    // chip has at most 16384 blocks.
    if (!IsBad(b)) ibt[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  return ibt;
}

FlashResult NandFlash::ReadPage(uint64_t row, uint8_t* out, size_t n) const {
  const NandGeometry& g = Geometry();
  if (row >= g.TotalPages() || n > g.RawPageSize()) return FlashResult::kOutOfRange;
  const uint32_t block = static_cast<uint32_t>(row / g.PagesPerBlock());
  if (!image_->BlockHoldsData(block)) {
    std::memset(out, 0xFF, n);
  } else {
    const uint8_t* page = image_->BlockBytes(block) + (row % g.PagesPerBlock()) * g.RawPageSize();
    std::memcpy(out, page, n);
  }
  return FlashResult::kOk;
}

FlashResult NandFlash::ProgramPages(uint64_t row, uint32_t count, uint32_t unit, const uint8_t* bytes,
                                    std::string* error) {
  const NandGeometry& g = Geometry();
  const uint32_t ppb = g.PagesPerBlock();
  // Testing `row` first keeps the subtraction from wrapping.
  if ((unit != g.pageSize && unit != g.RawPageSize()) || row > g.TotalPages() || count > g.TotalPages() - row) {
    return FlashResult::kOutOfRange;
  }
  // Must precede the computation of `last`, where row 0 with no pages would wrap below zero.
  if (count == 0) return FlashResult::kOk;
  const uint32_t first = static_cast<uint32_t>(row / ppb);
  const uint32_t last = static_cast<uint32_t>((row + count - 1) / ppb);
  for (uint32_t b = first; b <= last; ++b) {
    if (IsBad(b)) return FlashResult::kBadBlock;
  }
  bool faulted = false;
  // No early exit: a single failed operation uses up one count in every armed block it touches.
  for (uint32_t b = first; b <= last; ++b) {
    auto it = programFaults_.find(b);
    if (it == programFaults_.end()) continue;
    faulted = true;
    if (--it->second == 0) programFaults_.erase(it);
  }
  if (faulted) return FlashResult::kFault;
  // A separate pass, so that a storage failure on a later block leaves no page partly programmed.
  for (uint32_t b = first; b <= last; ++b) {
    std::string why;
    if (!image_->MaterializeBlock(b, why)) {
      if (error) *error = why;
      return FlashResult::kStorage;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t r = row + i;
    uint8_t* page = image_->BlockBytes(static_cast<uint32_t>(r / ppb)) + (r % ppb) * g.RawPageSize();
    const uint8_t* in = bytes + uint64_t{i} * unit;
    // Programming can only take bits from 1 to 0.
    for (uint32_t k = 0; k < unit; ++k) page[k] &= in[k];
    auto weak = weakBlocks_.find(static_cast<uint32_t>(r / ppb));
    if (r % ppb == 0 && weak != weakBlocks_.end()) {
      if (weak->second != kAlways && --weak->second == 0) weakBlocks_.erase(weak);
      // A cell stuck at 0: the first set bit of the page's data is lost,
      // and the chip reports nothing.
      for (uint32_t k = 0; k < g.pageSize; ++k) {
        if (page[k] != 0) {
          // Clears the lowest set bit: 0xB0 becomes 0xA0.
          page[k] = static_cast<uint8_t>(page[k] & (page[k] - 1));
          break;
        }
      }
    }
  }
  return FlashResult::kOk;
}

FlashResult NandFlash::EraseBlock(uint32_t block) {
  if (block >= Geometry().blockCount) return FlashResult::kOutOfRange;
  if (IsBad(block)) return FlashResult::kBadBlock;
  // Unlike program faults, this one is not counted down; it lasts until ClearFaults.
  if (eraseFaults_.count(block) != 0) return FlashResult::kFault;
  image_->ReleaseBlock(block);
  return FlashResult::kOk;
}

void NandFlash::ClearFaults() {
  eraseFaults_.clear();
  programFaults_.clear();
  weakBlocks_.clear();
}

}  // namespace tarnoset::sim
