#include "flash/upgrade_plan.h"

#include <algorithm>

#include "common/format.h"
#include "core/work_mode.h"
#include "flash/flash_results.h"
#include "flash/target_tables.h"

namespace tarnoset {
namespace {

long long L(int64_t v) { return static_cast<long long>(v); }

std::string BlocksText(const BlockInterval& b) {
  return b.Empty() ? std::string("no block") : Format("blocks %lld..%lld", L(b.first), L(b.last));
}

std::string Name(const PlannedPartition& p, bool chipKnown) {
  if (chipKnown) return Format("Partition #%d (%s, %s)", p.number, p.file.c_str(), BlocksText(p.blocks).c_str());
  return Format("Partition #%d (%s, bytes 0x%X..0x%llX)", p.number, p.file.c_str(), p.offset,
                static_cast<unsigned long long>(static_cast<uint64_t>(p.offset) + p.size) - (p.size > 0 ? 1 : 0));
}

}  // namespace

int32_t UpgradePlan::RefusalCode() const {
  if (problems.empty()) return 0;
  const bool place = std::any_of(problems.begin(), problems.end(),
                                 [](const PlanProblem& p) { return p.kind == PlanProblemKind::kPlace; });
  return place ? kPartitionPlaceRefused : kUpgradePlanRefused;
}

std::string UpgradePlan::RefusalText() const {
  if (problems.empty()) return {};
  std::string text = "Partition table refused, nothing was erased or written: ";
  for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; ") + problems[i].text;
  return text;
}

UpgradePlan PlanUpgrade(const PartitionTable& table, const FlashChipInfo* chip, int32_t range) {
  UpgradePlan plan;
  // A geometry the flash operations could not use has no blocks to plan in.
  plan.chipKnown = chip != nullptr && chip->BlockSize > 0 && chip->PageSize > 0 && chip->BlockCount > 0;
  plan.erasesWholeArea = range != static_cast<int32_t>(UpgradeRange::CodeArea);
  const int64_t n = plan.chipKnown ? chip->BlockCount : 0;
  const int64_t block = plan.chipKnown ? chip->BlockSize : 0;
  const int64_t tail = n - ReservedTailBlocks;  // first block an upgrade may not touch
  if (plan.chipKnown && plan.erasesWholeArea) plan.erase = {1, tail - 1};

  if (plan.chipKnown && table.bootNandFileSize > static_cast<uint64_t>(block)) {
    plan.problems.push_back(
        {PlanProblemKind::kLayout, Format("The boot image (%s, %u bytes) is larger than block 0 (%lld bytes)",
                                          table.bootNandFileName.c_str(), table.bootNandFileSize, L(block))});
  }

  const int32_t count = std::clamp(table.count, 0, kMaxPartitions);
  for (int32_t i = 0; i < count; ++i) {
    const PartitionEntry& e = table.entries[static_cast<size_t>(i)];
    PlannedPartition p;
    p.number = i + 1;
    p.file = table.fileNames[static_cast<size_t>(i)];
    p.offset = e.offset;
    p.size = e.size;
    p.contentSize = e.contentSize;
    p.raw = e.id >= kRawPartitionId;
    // In 64 bits: offset + size may pass 4 GiB.
    const int64_t start = e.offset;
    const int64_t end = start + e.size;
    std::vector<std::string> found;
    PlanProblemKind kind = PlanProblemKind::kLayout;
    if (plan.chipKnown) {
      const int64_t first = start / block;
      // An empty partition still names the block it starts in.
      p.blocks = {first, std::max(first, (end + block - 1) / block - 1)};
      const int64_t chunk = p.raw ? RawBlockSize(*chip) : block;
      const int64_t contentBlocks = (static_cast<int64_t>(e.contentSize) + chunk - 1) / chunk;
      p.contentBlocks = {first, first + contentBlocks - 1};
      if (p.blocks.first < 1) {
        found.push_back("starts in block 0, which holds the boot image");
        kind = PlanProblemKind::kPlace;
      } else if (p.blocks.last >= n) {
        found.push_back(Format("ends at block %lld, past the chip's %lld blocks", L(p.blocks.last), L(n)));
        kind = PlanProblemKind::kPlace;
      } else if (p.blocks.last >= tail) {
        found.push_back(
            Format("ends at block %lld, inside the reserved tail (EEROM and reservoir) that starts at block %lld",
                   L(p.blocks.last), L(tail)));
        kind = PlanProblemKind::kPlace;
      }
      if (start % block != 0) {
        found.push_back(Format("offset 0x%X is not on a block boundary (0x%llX)", e.offset,
                               static_cast<unsigned long long>(block)));
      }
      if (e.size % block != 0) {
        found.push_back(
            Format("size 0x%X is not a whole number of blocks; its last, partial block would not be erased", e.size));
      }
      if (contentBlocks > e.size / block) {
        found.push_back(Format("its image (%u bytes) needs %lld blocks, the partition has %lld", e.contentSize,
                               L(contentBlocks), L(e.size / block)));
      }
    }
    for (const PlannedPartition& other : plan.partitions) {
      const int64_t otherStart = other.offset;
      const int64_t otherEnd = otherStart + other.size;
      if (start < otherEnd && otherStart < end) {
        found.push_back(Format("overlaps partition #%d (%s)", other.number, other.file.c_str()));
      }
    }
    for (const std::string& what : found) {
      plan.problems.push_back({kind, Name(p, plan.chipKnown) + ": " + what});
      kind = PlanProblemKind::kLayout;  // only the first names the place
    }
    plan.partitions.push_back(std::move(p));
  }
  return plan;
}

}  // namespace tarnoset
