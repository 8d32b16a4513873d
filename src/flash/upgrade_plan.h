#pragma once
// What a code upgrade with a partition table will do on a chip, and every
// problem that would make it destroy code instead of writing it: a partition
// in block 0 (the boot image's), in the reserved tail (EEROM area and
// reservoir) or past the chip, partitions that overlap, offsets or sizes off
// the block grid (a partial block is never erased), an image that needs more
// blocks than its partition has, a boot image larger than block 0. The
// upgrade run refuses a table with any problem before its first erase;
// `upgrade --dry-run` prints the same plan without a handset.

#include <cstdint>
#include <string>
#include <vector>

#include "link/flash_chip.h"
#include "ptt/partition_table.h"

namespace tarnoset {

// Blocks first..last, inclusive; empty when last < first.
struct BlockInterval {
  int64_t first = 0;
  int64_t last = -1;
  bool Empty() const { return last < first; }
  friend bool operator==(const BlockInterval&, const BlockInterval&) = default;
};

struct PlannedPartition {
  int32_t number = 0;  // 1..count, as messages name it
  std::string file;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t contentSize = 0;
  bool raw = false;  // programmed with spare (id 0x71 and above)
  // With a chip: the blocks the partition's bytes touch, and those its image
  // fills from the first.
  BlockInterval blocks;
  BlockInterval contentBlocks;
};

enum class PlanProblemKind : uint8_t {
  kPlace,   // outside blocks 1 .. N - 75
  kLayout,  // overlap, off the block grid, an image or boot image too large
};

struct PlanProblem {
  PlanProblemKind kind = PlanProblemKind::kLayout;
  std::string text;  // English, names the partitions ("Partition #2 (rootfs.bin, blocks 5..9): ...")
};

struct UpgradePlan {
  bool chipKnown = false;
  // Upgrade range 0: blocks 1 .. N - 75; range 1 erases each partition's own.
  bool erasesWholeArea = true;
  BlockInterval erase;
  std::vector<PlannedPartition> partitions;
  std::vector<PlanProblem> problems;

  // 0 without problems; kPartitionPlaceRefused when a partition lies
  // outside blocks 1 .. N - 75, else kUpgradePlanRefused.
  int32_t RefusalCode() const;
  // "Partition table refused, nothing was erased or written: " and every
  // problem; "" without problems.
  std::string RefusalText() const;
};

// `chip` null: a plan in bytes only (no block checks, overlaps still
// found). `range`: the upgrade range index (0 code and file system, 1 code
// area). The table's count is taken as at most 16.
UpgradePlan PlanUpgrade(const PartitionTable& table, const FlashChipInfo* chip, int32_t range);

}  // namespace tarnoset
