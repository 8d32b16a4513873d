#pragma once
// Where the emulated flash keeps its bytes: an anonymous mapping, or an image
// file mapped shared so that a later handset-sim (or inspect) sees the same
// flash.
//
// Image file layout (all numbers little-endian):
//   0     8  magic "TNSFLASH"
//   8     4  format version (1)
//   12    4  offset of the first page (the data area)
//   16    4  N, blocks          20  4  B, data bytes per block
//   24    4  P, data per page   28  4  S, spare bytes per page
//   32    4  the four ID bytes
//   36    4  number of factory bad blocks
//   40    4  offset of the block state table (4096)
//   2048 2048 factory good-block bitmap: bit b%8 of byte b/8, 1 = good
//   4096  N  block states: 0 = erased (its bytes in the file mean nothing and
//            read as 0xFF), 1 = holds what is in the file
//   data area (4096 + N rounded up to 4096): block after block, page after
//            page, each page P data bytes followed by S spare bytes.
// An erased block occupies no disk space (its range is a hole), so a large
// chip costs little until it is written.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "common/unique_fd.h"
#include "sim/nand_geometry.h"

namespace tarnoset::sim {

inline constexpr uint32_t kImageFormatVersion = 1;
inline constexpr uint32_t kImageHeaderBytes = 4096;
inline constexpr uint32_t kImageBitmapOffset = 2048;

class FlashImage {
 public:
  ~FlashImage();
  FlashImage(const FlashImage&) = delete;
  FlashImage& operator=(const FlashImage&) = delete;

  // A flash that lives as long as the process. `badBlocks` must lie below N.
  static std::unique_ptr<FlashImage> CreateInMemory(const ChipModel& chip, const std::vector<uint32_t>& badBlocks,
                                                    std::string& error);
  // Creates a new image file (fails if `path` exists).
  static std::unique_ptr<FlashImage> CreateFile(const std::string& path, const ChipModel& chip,
                                                const std::vector<uint32_t>& badBlocks, std::string& error);
  // Opens an existing image file. Writable opens take an exclusive lock, so
  // two emulators never share one flash.
  static std::unique_ptr<FlashImage> OpenFile(const std::string& path, bool writable, std::string& error);

  const NandGeometry& Geometry() const { return chip_.geometry; }
  const ChipId& Id() const { return chip_.id; }
  bool IsFactoryBad(uint32_t block) const;
  std::vector<uint32_t> FactoryBadBlocks() const;

  bool BlockHoldsData(uint32_t block) const { return states_[block] != 0; }
  // The raw bytes of a block that holds data (RawBlockSize of them).
  uint8_t* BlockBytes(uint32_t block) { return data_ + block * Geometry().RawBlockSize(); }
  const uint8_t* BlockBytes(uint32_t block) const { return data_ + block * Geometry().RawBlockSize(); }

  // Turns an erased block into one that holds 0xFF everywhere, reserving its
  // disk space first: a full disk fails here, never later inside the mapping.
  bool MaterializeBlock(uint32_t block, std::string& error);
  // Back to erased, giving the block's memory or disk space back.
  void ReleaseBlock(uint32_t block);

  // Writes the mapping back to the file (nothing to do in memory).
  bool Flush(std::string& error);

  const std::string& Path() const { return path_; }

 private:
  FlashImage() = default;
  bool Map(size_t bytes, bool writable, std::string& error);
  void Describe(const std::vector<uint32_t>& badBlocks);
  static uint64_t DataOffset(uint32_t blockCount);

  ChipModel chip_;
  std::string path_;
  UniqueFd fd_;
  uint8_t* base_ = nullptr;
  size_t mappedBytes_ = 0;
  uint8_t* states_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace tarnoset::sim
