#include "flash/manager_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnoset {
namespace {

Ibt AllGoodExcept(int32_t blockCount, const std::vector<int32_t>& bad) {
  Ibt ibt;
  for (int32_t b = 0; b < blockCount; ++b) ibt.SetGood(b, true);
  for (int32_t b : bad) ibt.SetGood(b, false);
  return ibt;
}

TEST(ManagerBlock, PacksLittleEndianAndUnpacksTheSameRecord) {
  ManagerBlock record;
  record.headMagic = ManagerBlockMagic;
  record.count = 2;
  record.BlockMap[5] = 1002;
  record.BlockMap[1023] = kReservoirInUse;
  record.tailMagic = ManagerBlockMagic;
  const auto bytes = record.Pack();
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(bytes[8 + 4 * 5], 0xEA);  // 1002
  EXPECT_EQ(bytes[8 + 4 * 5 + 1], 0x03);
  EXPECT_EQ(bytes[4104], 0x04);
  EXPECT_TRUE(ManagerBlock::Unpack(bytes).IsValid());
  EXPECT_EQ(ManagerBlock::Unpack(bytes), record);
  record.tailMagic = 0;
  EXPECT_FALSE(record.IsValid());
}

TEST(ManagerBlock, PlansTheDocumentedRecords) {
  struct Case {
    const char* what;
    int32_t n;
    std::vector<int32_t> bad;
    int32_t result;
    int32_t m1, m2;
    uint32_t count;
  };
  const std::vector<Case> cases = {
      {"no bad block", 1024, {}, 0, 1023, 1022, 1},
      {"block 5 bad", 1024, {5}, 0, 1023, 1022, 2},
      {"top reservoir block bad", 1024, {1023}, 0, 1022, 1021, 1},
      {"two below, one reservoir bad", 1024, {7, 9, 1002}, 0, 1023, 1022, 3},
      {"23 bad blocks exhaust 22", 1024, {}, -1, -1, -1, 0},
      {"reservoir nearly all bad",
       1024,
       {1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
        1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023},
       -3,
       1002,
       -1,
       1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    if (c.result == -1)
      for (int32_t b = 100; b < 123; ++b) c.bad.push_back(b);
    const ManagerBlockPlan plan = PlanManagerBlock(AllGoodExcept(c.n, c.bad), c.n);
    EXPECT_EQ(plan.result, c.result);
    if (c.result == -1) continue;
    EXPECT_TRUE(plan.record.IsValid());
    EXPECT_EQ(plan.firstCopy, c.m1);
    EXPECT_EQ(plan.secondCopy, c.m2);
    EXPECT_EQ(plan.record.count, c.count);
  }
  const ManagerBlockPlan five = PlanManagerBlock(AllGoodExcept(1024, {5}), 1024);
  EXPECT_EQ(five.record.BlockMap[5], 1002u);
  EXPECT_EQ(five.record.BlockMap[1002], kReservoirInUse);
  EXPECT_EQ(five.record.BlockMap[0], 0u);
  const ManagerBlockPlan topBad = PlanManagerBlock(AllGoodExcept(1024, {1023}), 1024);
  EXPECT_EQ(topBad.record.BlockMap[1023], kReservoirBad);
  const ManagerBlockPlan skip = PlanManagerBlock(AllGoodExcept(1024, {7, 9, 1002}), 1024);
  EXPECT_EQ(skip.record.BlockMap[7], 1003u);
  EXPECT_EQ(skip.record.BlockMap[9], 1004u);
}

// The copies never land on a block that replaces another one: the scan
// stops at the first block that is not bad, and that one must be free.
TEST(ManagerBlock, ACopyIsNeverPutOnAReplacement) {
  std::vector<int32_t> bad;
  for (int32_t b = 1; b <= 21; ++b) bad.push_back(b);  // 21 of the 22 reservoir blocks in use
  ManagerBlockPlan plan = PlanManagerBlock(AllGoodExcept(1024, bad), 1024);
  EXPECT_EQ(plan.firstCopy, 1023);
  EXPECT_EQ(plan.result, -3);
  bad.push_back(22);
  plan = PlanManagerBlock(AllGoodExcept(1024, bad), 1024);
  EXPECT_EQ(plan.result, -2);
}

TEST(ManagerBlock, ABigChipKeepsItsReservoirInMemoryOnly) {
  const int32_t n = 2048;  // R = 2006: the whole reservoir lies beyond the map
  const ManagerBlockPlan plan = PlanManagerBlock(AllGoodExcept(n, {5, 6, 1500, 2047}), n);
  ASSERT_EQ(plan.result, 0);
  EXPECT_EQ(plan.record.BlockMap[5], 2006u);
  EXPECT_EQ(plan.record.BlockMap[6], 2007u);
  EXPECT_EQ(plan.use.size(), 2048u);
  EXPECT_EQ(plan.use[2006], kReservoirInUse);
  EXPECT_EQ(plan.use[2007], kReservoirInUse);
  EXPECT_EQ(plan.use[2047], kReservoirBad);
  EXPECT_EQ(plan.use[1500], 0u);  // the map cannot name its replacement
  EXPECT_EQ(plan.record.count, 3u);
  EXPECT_EQ(plan.firstCopy, 2046);
  EXPECT_EQ(plan.secondCopy, 2045);

  // The next run rebuilds the same picture from the stored record.
  const BlockUse again = BlockUseOf(plan.record, AllGoodExcept(n, {5, 6, 1500, 2047}), n);
  EXPECT_EQ(again, plan.use);
}

TEST(ManagerBlock, OnlyAnEntryNamingAReservoirBlockIsAReplacement) {
  ManagerBlock record;
  record.BlockMap[3] = 1005;
  record.BlockMap[4] = 0;     // no replacement: not block 0
  record.BlockMap[6] = 17;    // below the reservoir
  record.BlockMap[7] = 1024;  // past the chip
  record.BlockMap[1005] = kReservoirInUse;
  EXPECT_EQ(ReplacementOf(record, 3, 1024), 1005);
  for (int32_t b : {4, 6, 7, 1005, -1, 5000}) EXPECT_FALSE(ReplacementOf(record, b, 1024)) << b;
}

}  // namespace
}  // namespace tarnoset
