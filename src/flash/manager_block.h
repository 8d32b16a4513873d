#pragma once
// The manager block: the handset's record of bad blocks and their
// replacements in the reservoir at the top of the flash, 4108 bytes of
// little-endian words, the same on the flash, in the loader's answer and in
// "bbm_rcb.bin".
//
// The record's block map has 1024 entries, so it describes blocks 0..1023
// only, while chips of 2048 and 4096 blocks exist. A run therefore also keeps
// the whole chip's use of the reservoir in memory (BlockUse): a reservoir
// block in use as a replacement is never chosen again, nor as a copy of the
// record, even where the record cannot say so.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/flash_chip.h"

namespace tarnoset {

inline constexpr uint32_t ManagerBlockMagic = 0x01020304;
inline constexpr size_t kManagerBlockSize = 4108;
inline constexpr int32_t kBlockMapEntries = 1024;

// Entries of a reservoir block.
inline constexpr uint32_t kReservoirFree = 0;
inline constexpr uint32_t kReservoirBad = 0xFFFFFFFF;
inline constexpr uint32_t kReservoirInUse = 0xFFFFFFFA;

struct ManagerBlock {
  uint32_t headMagic = 0;
  uint32_t count = 0;  // 1 plus the number of replaced blocks
  std::array<uint32_t, kBlockMapEntries> BlockMap{};
  uint32_t tailMagic = 0;

  // Both magics present.
  bool IsValid() const { return headMagic == ManagerBlockMagic && tailMagic == ManagerBlockMagic; }
  void Clear() { *this = ManagerBlock{}; }

  std::array<uint8_t, kManagerBlockSize> Pack() const;
  // `bytes` must hold at least 4108 bytes.
  static ManagerBlock Unpack(std::span<const uint8_t> bytes);

  // The entry of block b, 0 for a block the map does not describe.
  uint32_t Entry(int32_t block) const {
    return block >= 0 && block < kBlockMapEntries ? BlockMap[static_cast<size_t>(block)] : 0;
  }

  friend bool operator==(const ManagerBlock&, const ManagerBlock&) = default;
};

// The replacement of block b: its entry when that names a block of the
// reservoir (R <= entry < N). An entry of 0 (no record, or a block that went
// bad after the record was made) or any other value means the block has no
// replacement; following such an entry would reach block 0, the boot block.
std::optional<int32_t> ReplacementOf(const ManagerBlock& record, int32_t block, int32_t blockCount);

// The same rule on the whole chip's picture (see BlockUse): blocks beyond
// the map (1024 and above) have their replacement only there.
std::optional<int32_t> ReplacementIn(const std::vector<uint32_t>& use, int32_t block, int32_t blockCount);

// The use of every block of the chip, in the block map's terms: for a block
// below R its replacement or 0, for a reservoir block 0 (free), 0xFFFFFFFF
// (bad) or 0xFFFFFFFA (in use).
using BlockUse = std::vector<uint32_t>;

// The whole chip's picture of a record: the record's entries where it has
// them, then the reservoir blocks beyond the map from the IBT, and every
// reservoir block a stored entry names marked in use. For a valid record the
// bad blocks beyond the map (1024 .. R - 1) then get the replacements the run
// that built the record gave them, recomputed by the same rule: in block
// order, the lowest free good reservoir block, leaving out the blocks the
// stored entries name and the two highest free good blocks (the record's
// copies), and no more of them than the record's count says were replaced
// (a record whose count names only its stored entries, as older runs wrote
// them, replaces none of them).
BlockUse BlockUseOf(const ManagerBlock& record, const Ibt& ibt, int32_t blockCount);

// A new record built from the IBT (the computing half of CreateManagerBlock).
struct ManagerBlockPlan {
  int32_t result = 0;  // 0, or -1 / -2 / -3 as CreateManagerBlock returns them
  ManagerBlock record;
  BlockUse use;             // N entries
  int32_t firstCopy = -1;   // m1, the highest free good reservoir block
  int32_t secondCopy = -1;  // m2, the next one below it
};

// Bad blocks 1..R-1 take the lowest free good reservoir block in turn, those
// at 1024 and above too: the record stores the entries its map can hold and
// counts every replacement, and BlockUseOf rebuilds the others from it.
ManagerBlockPlan PlanManagerBlock(const Ibt& ibt, int32_t blockCount);

}  // namespace tarnoset
