// The manager block as the loader hands it over, and the record a code
// upgrade builds from an IBT. A stored record can hold anything: the run
// must follow only entries that name a reservoir block. A built record must
// replace bad blocks with distinct good reservoir blocks, keep its two
// copies off them, and give a later run that reads it back the same picture
// of the chip, also for the blocks beyond the map (1024 and above).
//
// Input: two bytes choosing the block count, then the IBT (2048 bytes,
// missing bytes mean good blocks), then the record (4108 bytes, missing
// bytes zero).

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "flash/manager_block.h"
#include "fuzz/fuzz_folder.h"

using namespace tarnoset;

namespace {

constexpr const char* kName = "fuzz_manager_block";

int32_t BlockCountOf(const uint8_t* data) {
  static constexpr std::array<int32_t, 8> kCounts = {1024, 2048, 4096, 512, 75, 1100, 8192, 16384};
  const uint32_t v = data[0] | data[1] << 8;
  // Mostly the common sizes, sometimes any count the IBT describes.
  if ((v & 0x8000) == 0) return kCounts[v % kCounts.size()];
  return static_cast<int32_t>(75 + v % (kIbtMaxBlocks - 74));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t n = BlockCountOf(data);
  const int32_t reservoir = ReservoirStart(n);
  data += 2;
  size -= 2;

  Ibt ibt;
  ibt.bytes.fill(0xFF);
  const size_t ibtBytes = std::min(size, kIbtBytes);
  std::copy_n(data, ibtBytes, ibt.bytes.begin());
  data += ibtBytes;
  size -= ibtBytes;

  std::array<uint8_t, kManagerBlockSize> bytes{};
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  const ManagerBlock stored = ManagerBlock::Unpack(bytes);
  fuzz::Check(stored.Pack() == bytes, kName, "record does not round-trip");

  // A stored record: whatever it says, only reservoir blocks are followed.
  const BlockUse use = BlockUseOf(stored, ibt, n);
  fuzz::Check(use.size() == static_cast<size_t>(n), kName, "picture size");
  for (int32_t b = -2; b < n + 2; ++b) {
    const auto r = ReplacementOf(stored, b, n);
    if (r) fuzz::Check(*r >= reservoir && *r < n && *r != 0, kName, "followed an entry outside the reservoir");
  }

  // A built record.
  const ManagerBlockPlan plan = PlanManagerBlock(ibt, n);
  fuzz::Check(plan.result == 0 || plan.result == -1 || plan.result == -2 || plan.result == -3, kName, "plan result");
  if (plan.result != 0) return 0;
  fuzz::Check(plan.record.IsValid(), kName, "built record not valid");
  fuzz::Check(plan.use.size() == static_cast<size_t>(n), kName, "plan picture size");
  std::set<int32_t> taken;
  uint32_t replaced = 0;
  for (int32_t b = 1; b < reservoir; ++b) {
    const uint32_t entry = plan.use[static_cast<size_t>(b)];
    if (ibt.IsGoodBlock(b)) {
      fuzz::Check(entry == 0, kName, "good block replaced");
      continue;
    }
    fuzz::Check(entry != 0, kName, "bad block left without replacement");
    const auto r = static_cast<int32_t>(entry);
    fuzz::Check(r >= reservoir && r < n, kName, "replacement outside the reservoir");
    fuzz::Check(ibt.IsGoodBlock(r), kName, "replacement is a bad block");
    fuzz::Check(taken.insert(r).second, kName, "two blocks share a replacement");
    fuzz::Check(plan.use[static_cast<size_t>(r)] == kReservoirInUse, kName, "replacement not marked in use");
    ++replaced;
  }
  fuzz::Check(plan.record.count == 1 + replaced, kName, "count does not count every replacement");
  for (const int32_t copy : {plan.firstCopy, plan.secondCopy}) {
    fuzz::Check(copy >= reservoir && copy < n && ibt.IsGoodBlock(copy), kName, "copy not a good reservoir block");
    fuzz::Check(taken.count(copy) == 0, kName, "copy on a replacement");
  }
  fuzz::Check(plan.firstCopy > plan.secondCopy, kName, "copies out of order");
  for (int32_t b = n; b < kBlockMapEntries; ++b) {
    fuzz::Check(plan.record.BlockMap[static_cast<size_t>(b)] == 0, kName, "entry beyond the chip");
  }

  // A later run that reads the record back sees the chip as the run that built it.
  fuzz::Check(BlockUseOf(plan.record, ibt, n) == plan.use, kName, "later run sees other replacements");
  return 0;
}
