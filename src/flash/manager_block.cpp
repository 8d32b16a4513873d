/*
 * Turns the IBT into a plan of replacements and record copies, converts the record to and from its
 * bytes, and answers which block stands in for a bad one. PlanManagerBlock works from the IBT
 * alone, while BlockUseOf goes the other way, from a stored record back to the whole chip's
 * picture. Both hand out replacements from the bottom of the reservoir and keep its top for the
 * copies. That rule must change in both or in neither, or a rebuilt picture would send reads to
 * blocks the building run never used.
 */
#include "flash/manager_block.h"

#include "common/little_endian.h"

namespace tarnoset {
namespace {

// The scan for a copy of the record: from `from` downward while at or above
// R, passing over bad blocks; the first block that is free or in use ends it,
// and only a free one will do.
int32_t ScanForCopy(const BlockUse& use, int32_t from, int32_t reservoirStart) {
  // The test for b >= 0 keeps the index valid when reservoirStart is negative.
  for (int32_t b = from; b >= reservoirStart && b >= 0; --b) {
    const uint32_t entry = use[static_cast<size_t>(b)];
    if (entry == kReservoirBad) continue;
    if (entry == kReservoirFree) return b;
    // In a planned picture replacements fill the reservoir from below, so a block in use here
    // means none under it is free. With 1023 bad, a free 1022 is returned, but a 1022 in use gives
    // -1.
    return -1;
  }
  return -1;
}

}  // namespace

std::array<uint8_t, kManagerBlockSize> ManagerBlock::Pack() const {
  std::array<uint8_t, kManagerBlockSize> bytes{};
  StoreLe32(&bytes[0], headMagic);
  StoreLe32(&bytes[4], count);
  // The 1024 words fill bytes 8..4103, so the tail magic follows at 8 + 4 * 1024 = 4104.
  for (size_t i = 0; i < BlockMap.size(); ++i) StoreLe32(&bytes[8 + 4 * i], BlockMap[i]);
  StoreLe32(&bytes[4104], tailMagic);
  return bytes;
}

ManagerBlock ManagerBlock::Unpack(std::span<const uint8_t> bytes) {
  ManagerBlock record;
  record.headMagic = LoadLe32(&bytes[0]);
  record.count = LoadLe32(&bytes[4]);
  for (size_t i = 0; i < record.BlockMap.size(); ++i) record.BlockMap[i] = LoadLe32(&bytes[8 + 4 * i]);
  record.tailMagic = LoadLe32(&bytes[4104]);
  return record;
}

std::optional<int32_t> ReplacementOf(const ManagerBlock& record, int32_t block, int32_t blockCount) {
  const uint32_t entry = record.Entry(block);
  const int32_t reservoirStart = ReservoirStart(blockCount);
  // The sign is tested first because a negative start would become a huge unsigned bound. As
  // unsigned numbers the bad and in-use marks lie above any block count, so neither passes for a
  // replacement.
  if (reservoirStart < 0 || entry < static_cast<uint32_t>(reservoirStart) ||
      entry >= static_cast<uint32_t>(blockCount)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(entry);
}

std::optional<int32_t> ReplacementIn(const std::vector<uint32_t>& use, int32_t block, int32_t blockCount) {
  const int32_t reservoirStart = ReservoirStart(blockCount);
  if (block < 1 || block >= reservoirStart || static_cast<size_t>(block) >= use.size()) return std::nullopt;
  const uint32_t entry = use[static_cast<size_t>(block)];
  if (entry < static_cast<uint32_t>(reservoirStart) || entry >= static_cast<uint32_t>(blockCount)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(entry);
}

BlockUse BlockUseOf(const ManagerBlock& record, const Ibt& ibt, int32_t blockCount) {
  BlockUse use(static_cast<size_t>(blockCount > 0 ? blockCount : 0), 0);
  const int32_t reservoirStart = ReservoirStart(blockCount);
  for (int32_t b = 0; b < blockCount; ++b) {
    if (b < kBlockMapEntries) {
      // Entries are taken as stored, even values that name no reservoir block; ReplacementIn
      // rejects those at lookup.
      use[static_cast<size_t>(b)] = record.Entry(b);
    } else if (b >= reservoirStart) {
      use[static_cast<size_t>(b)] = ibt.IsGoodBlock(b) ? kReservoirFree : kReservoirBad;
    }
  }
  uint32_t stored = 0;
  for (int32_t b = 1; b < reservoirStart && b < kBlockMapEntries; ++b) {
    if (auto r = ReplacementOf(record, b, blockCount)) {
      use[static_cast<size_t>(*r)] = kReservoirInUse;
      ++stored;
    }
  }
  // A reservoir that starts at or below 1024 leaves no replaceable block outside the map.
  if (!record.IsValid() || reservoirStart <= kBlockMapEntries) return use;

  // The replacements beyond the map, as the building run chose them. Its
  // copies were the two highest free good blocks once every replacement was
  // made; those are the same blocks now, as replacements take the lowest.
  const int32_t m1 = ScanForCopy(use, blockCount - 1, reservoirStart);
  const int32_t m2 = m1 < 0 ? -1 : ScanForCopy(use, m1 - 1, reservoirStart);
  // A count of 6 with 3 stored entries leaves 2 to rebuild, and a count of 4 leaves none. The
  // comparison keeps the unsigned subtraction from wrapping.
  uint32_t beyond = record.count > stored + 1 ? record.count - stored - 1 : 0;
  int32_t nextFree = reservoirStart;
  for (int32_t b = kBlockMapEntries; b < reservoirStart && beyond > 0; ++b) {
    if (ibt.IsGoodBlock(b)) continue;
    // The two copies are still marked free in the picture, so they have to be passed over by
    // number.
    while (nextFree < blockCount &&
           (use[static_cast<size_t>(nextFree)] != kReservoirFree || nextFree == m1 || nextFree == m2)) {
      ++nextFree;
    }
    if (nextFree >= blockCount) break;
    use[static_cast<size_t>(b)] = static_cast<uint32_t>(nextFree);
    use[static_cast<size_t>(nextFree)] = kReservoirInUse;
    --beyond;
  }
  return use;
}

ManagerBlockPlan PlanManagerBlock(const Ibt& ibt, int32_t blockCount) {
  ManagerBlockPlan plan;
  ManagerBlock& record = plan.record;
  record.headMagic = ManagerBlockMagic;
  record.tailMagic = ManagerBlockMagic;
  record.count = 1;
  const int32_t n = blockCount;
  const int32_t reservoirStart = ReservoirStart(n);
  plan.use.assign(static_cast<size_t>(n > 0 ? n : 0), 0);
  BlockUse& use = plan.use;

  for (int32_t b = reservoirStart < 0 ? 0 : reservoirStart; b < n; ++b) {
    use[static_cast<size_t>(b)] = ibt.IsGoodBlock(b) ? kReservoirFree : kReservoirBad;
  }
  int32_t nextFree = reservoirStart;
  for (int32_t b = 1; b < reservoirStart; ++b) {
    if (ibt.IsGoodBlock(b)) continue;
    while (nextFree < n && use[static_cast<size_t>(nextFree)] != kReservoirFree) ++nextFree;
    if (nextFree >= n) {
      // The replacements made so far stay in the plan and are still copied into its record below.
      plan.result = -1;
      break;
    }
    use[static_cast<size_t>(b)] = static_cast<uint32_t>(nextFree);
    use[static_cast<size_t>(nextFree)] = kReservoirInUse;
    ++record.count;
  }
  for (int32_t b = 0; b < n && b < kBlockMapEntries; ++b)
    record.BlockMap[static_cast<size_t>(b)] = use[static_cast<size_t>(b)];
  if (plan.result != 0) return plan;

  plan.firstCopy = ScanForCopy(use, n - 1, reservoirStart);
  if (plan.firstCopy < 0) {
    plan.result = -2;
    return plan;
  }
  plan.secondCopy = ScanForCopy(use, plan.firstCopy - 1, reservoirStart);
  // firstCopy stays set here, so a caller must go by the result and not by that field.
  if (plan.secondCopy < 0) plan.result = -3;
  return plan;
}

}  // namespace tarnoset
