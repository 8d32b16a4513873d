// What an upgrade would do with a table on a chip, and the problems that
// must stop it before its first erase. The cases sit on the edges the run
// meets: the first and the last block an upgrade may use, partitions that
// touch without overlapping, an image or boot image of exactly one block.

#include "flash/upgrade_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash_results.h"

namespace tarnoset {
namespace {

constexpr int32_t kBlocks = 200;  // the reserved tail from block 126
constexpr uint32_t kBlock = 0x20000;

FlashChipInfo Chip() {
  FlashChipInfo chip;
  chip.BlockCount = kBlocks;
  chip.BlockSize = static_cast<int32_t>(kBlock);
  chip.PageSize = 2048;
  chip.SpareSize = 64;
  return chip;
}

struct Part {
  uint32_t offset, size, content;
  uint32_t id = 1;
};

PartitionTable Table(const std::vector<Part>& parts, uint32_t bootSize = 0x4000) {
  PartitionTable table;
  table.bootNandFileName = "boot.bin";
  table.bootNandFileSize = bootSize;
  table.count = static_cast<int32_t>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    PartitionEntry& e = table.entries[i];
    e.offset = parts[i].offset;
    e.size = parts[i].size;
    e.contentSize = parts[i].content;
    e.id = parts[i].id;
    table.fileNames[i] = "p" + std::to_string(i + 1) + ".bin";
  }
  return table;
}

std::string Problems(const UpgradePlan& plan) {
  std::string all;
  for (const PlanProblem& p : plan.problems) all += p.text + "\n";
  return all;
}

TEST(UpgradePlan, FindsEveryProblemThatWouldDestroyCode) {
  const uint32_t b = kBlock;
  struct Case {
    const char* name;
    std::vector<Part> parts;
    uint32_t boot;
    std::vector<std::string> problems;  // each in the problems' text; none: the plan is clean
    int32_t code;
  };
  const Case cases[] = {
      {"clean, partitions touching", {{1 * b, 4 * b, 3 * b}, {5 * b, 4 * b, b}}, 0x4000, {}, 0},
      {"the last usable block", {{1 * b, 125 * b, 0}}, 0x4000, {}, 0},
      {"clean, the later partition before the earlier", {{6 * b, 4 * b, 0}, {2 * b, 4 * b, 0}}, 0x4000, {}, 0},
      {"ends in the first reserved block",
       {{1 * b, 126 * b, 0}},
       0x4000,
       {"Partition #1 (p1.bin, blocks 1..126): ends at block 126, inside the reserved tail (EEROM and reservoir) "
        "that starts at block 126"},
       kPartitionPlaceRefused},
      {"starts in block 0",
       {{0, 2 * b, 0}},
       0x4000,
       {"Partition #1 (p1.bin, blocks 0..1): starts in block 0"},
       kPartitionPlaceRefused},
      {"past the chip",
       {{190 * b, 20 * b, 0}},
       0x4000,
       {"ends at block 209, past the chip's 200 blocks"},
       kPartitionPlaceRefused},
      {"ends in the first block past the chip",
       {{190 * b, 11 * b, 0}},
       0x4000,
       {"ends at block 200, past the chip's 200 blocks"},
       kPartitionPlaceRefused},
      {"past 4 GiB",
       {{0xFFFE0000u, 4 * b, 0}},
       0x4000,
       {"blocks 32767..32770): ends at block 32770, past the chip"},
       kPartitionPlaceRefused},
      {"the later partition starts before the earlier",
       {{6 * b, 4 * b, 0}, {4 * b, 3 * b, 0}},
       0x4000,
       {"Partition #2 (p2.bin, blocks 4..6): overlaps partition #1 (p1.bin)"},
       kUpgradePlanRefused},
      {"one partition inside another",
       {{2 * b, 10 * b, 0}, {4 * b, 2 * b, 0}},
       0x4000,
       {"Partition #2 (p2.bin, blocks 4..5): overlaps partition #1 (p1.bin)"},
       kUpgradePlanRefused},
      {"offset off the block grid",
       {{5 * b + 512, 4 * b, 0}},
       0x4000,
       {"offset 0xA0200 is not on a block boundary"},
       kUpgradePlanRefused},
      {"size off the block grid",
       {{5 * b, 4 * b + 0x800, 0}},
       0x4000,
       {"size 0x80800 is not a whole number of blocks"},
       kUpgradePlanRefused},
      {"a raw image needs more blocks than its partition has",
       {{5 * b, 2 * b, 2 * 64 * (2048 + 64) + 1, 0x71}},
       0x4000,
       {"Partition #1 (p1.bin, blocks 5..6): its image (270337 bytes) needs 3 blocks, the partition has 2"},
       kUpgradePlanRefused},
      {"a raw image of whole raw blocks fits", {{5 * b, 2 * b, 2 * 64 * (2048 + 64), 0x71}}, 0x4000, {}, 0},
      {"a boot image of one block", {{1 * b, b, 0}}, b, {}, 0},
      {"a boot image larger than block 0",
       {{1 * b, b, 0}},
       b + 1,
       {"The boot image (boot.bin, 131073 bytes) is larger than block 0 (131072 bytes)"},
       kUpgradePlanRefused},
      {"a place and a layout problem: the place's code",
       {{1 * b, 4 * b, 0}, {3 * b, 200 * b, 0}},
       0x4000,
       {"Partition #2 (p2.bin, blocks 3..202): ends at block 202",
        "Partition #2 (p2.bin, blocks 3..202): overlaps "
        "partition #1"},
       kPartitionPlaceRefused},
  };
  const FlashChipInfo chip = Chip();
  for (const Case& c : cases) {
    const UpgradePlan plan = PlanUpgrade(Table(c.parts, c.boot), &chip, 0);
    EXPECT_EQ(plan.problems.size(), c.problems.size()) << c.name << ":\n" << Problems(plan);
    for (const std::string& p : c.problems) {
      EXPECT_NE(Problems(plan).find(p), std::string::npos) << c.name << ": " << p << " in\n" << Problems(plan);
    }
    EXPECT_EQ(plan.RefusalCode(), c.code) << c.name;
    if (c.problems.empty()) {
      EXPECT_EQ(plan.RefusalText(), "") << c.name;
    } else {
      EXPECT_EQ(plan.RefusalText().rfind("Partition table refused, nothing was erased or written: ", 0), 0u)
          << plan.RefusalText();
    }
  }
}

TEST(UpgradePlan, LaysOutTheEraseAndTheBlocksOfEachPartition) {
  const FlashChipInfo chip = Chip();
  const PartitionTable table = Table({{1 * kBlock, 4 * kBlock, 3 * kBlock - 100}, {5 * kBlock, 2 * kBlock, 0}});
  const UpgradePlan whole = PlanUpgrade(table, &chip, 0);
  EXPECT_TRUE(whole.chipKnown);
  EXPECT_TRUE(whole.erasesWholeArea);
  EXPECT_EQ(whole.erase, (BlockInterval{1, 125}));
  ASSERT_EQ(whole.partitions.size(), 2u);
  EXPECT_EQ(whole.partitions[0].blocks, (BlockInterval{1, 4}));
  EXPECT_EQ(whole.partitions[0].contentBlocks, (BlockInterval{1, 3}));
  EXPECT_EQ(whole.partitions[1].blocks, (BlockInterval{5, 6}));
  EXPECT_TRUE(whole.partitions[1].contentBlocks.Empty());

  const UpgradePlan byPartition = PlanUpgrade(table, &chip, 1);
  EXPECT_FALSE(byPartition.erasesWholeArea);
  EXPECT_TRUE(byPartition.erase.Empty());
}

// Without a chip only what the bytes show: overlaps, never a block problem.
TEST(UpgradePlan, WithoutAChipFindsOverlapsOnly) {
  const PartitionTable table = Table({{0x4000, 0x8000, 0}, {0x2000, 0x4000, 0}, {0, 0x10, 0}}, 0x7FFFFFFF);
  const UpgradePlan plan = PlanUpgrade(table, nullptr, 0);
  EXPECT_FALSE(plan.chipKnown);
  ASSERT_EQ(plan.problems.size(), 1u) << Problems(plan);
  EXPECT_EQ(plan.problems[0].text, "Partition #2 (p2.bin, bytes 0x2000..0x5FFF): overlaps partition #1 (p1.bin)");
  EXPECT_EQ(plan.RefusalCode(), kUpgradePlanRefused);
}

}  // namespace
}  // namespace tarnoset
