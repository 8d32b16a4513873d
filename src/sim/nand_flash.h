#pragma once
// The NAND array: pages of data and spare, erased to 0xFF, programmed by
// clearing bits, erased a block at a time. Factory bad blocks and injected
// faults make erase and program fail the way a worn chip does.
//
// Pages are addressed by row (block x pages per block + page), as the chip's
// address cycles do: a page number past the end of a block reaches into the
// next block.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/flash_image.h"
#include "sim/nand_geometry.h"

namespace tarnoset::sim {

// Busy times of the array, in microseconds; 0 is instantaneous.
struct NandTimings {
  uint32_t programUsPerPage = 0;
  uint32_t eraseUsPerBlock = 0;
  uint32_t readUsPerPage = 0;
};

enum class FlashResult {
  kOk,
  kBadBlock,    // factory bad: the chip reports a failed operation
  kFault,       // an injected failure
  kOutOfRange,  // no such page or block
  kStorage,     // the image could not be extended (disk full)
};

const char* FlashResultName(FlashResult result);

class NandFlash {
 public:
  explicit NandFlash(std::unique_ptr<FlashImage> image) : image_(std::move(image)) {}

  const NandGeometry& Geometry() const { return image_->Geometry(); }
  const ChipId& Id() const { return image_->Id(); }
  FlashImage& Image() { return *image_; }

  bool IsBad(uint32_t block) const { return image_->IsFactoryBad(block); }
  // 2048 bytes, bit b%8 of byte b/8 set for a good block; blocks that the
  // chip does not have read as bad.
  std::array<uint8_t, 2048> Ibt() const;

  // Copies the first `n` bytes (at most P + S) of a page: data, then spare.
  FlashResult ReadPage(uint64_t row, uint8_t* out, size_t n) const;
  // `count` pages from `row`, each `unit` bytes of `bytes` (P: data only,
  // spare untouched; P + S: data and spare). The chip ANDs them into what
  // the pages hold. Nothing is programmed unless every block touched takes
  // it.
  FlashResult ProgramPages(uint64_t row, uint32_t count, uint32_t unit, const uint8_t* bytes, std::string* error);
  FlashResult EraseBlock(uint32_t block);

  // Faults. Erasing `block` fails from now on.
  void FailEraseOf(uint32_t block) { eraseFaults_.insert(block); }
  // The next `times` program operations touching `block` fail.
  void FailProgramOf(uint32_t block, uint32_t times) { programFaults_[block] += times; }
  // Programming the first page of `block` silently loses the first set bit
  // of its data (a cell stuck at 0): only a read-back shows it. With
  // `times`, only the next `times` programs of that page do (a marginal
  // cell that takes the bit after an erase or two).
  static constexpr uint32_t kAlways = UINT32_MAX;
  void WeakCellIn(uint32_t block, uint32_t times = kAlways) { weakBlocks_[block] = times; }
  void ClearFaults();

  NandTimings timings;

  bool Flush(std::string& error) { return image_->Flush(error); }

 private:
  std::unique_ptr<FlashImage> image_;
  std::set<uint32_t> eraseFaults_;
  std::map<uint32_t, uint32_t> programFaults_;
  std::map<uint32_t, uint32_t> weakBlocks_;  // block, programs left to fail (kAlways)
};

}  // namespace tarnoset::sim
