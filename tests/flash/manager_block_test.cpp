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

// Chips above 1024 blocks: every bad block below the reservoir gets a
// replacement, also those the map cannot describe; the record stores what
// fits and counts every replacement, and a later run that reads the record
// back finds the same replacements for the blocks beyond the map.
TEST(ManagerBlock, ABigChipReplacesBadBlocksBeyondTheMap) {
  const int32_t n = 2048;  // R = 2006: the whole reservoir lies beyond the map
  const Ibt ibt = AllGoodExcept(n, {5, 6, 1030, 1500, 2047});
  const ManagerBlockPlan plan = PlanManagerBlock(ibt, n);
  ASSERT_EQ(plan.result, 0);
  EXPECT_EQ(plan.record.BlockMap[5], 2006u);
  EXPECT_EQ(plan.record.BlockMap[6], 2007u);
  EXPECT_EQ(plan.use.size(), 2048u);
  EXPECT_EQ(plan.use[1030], 2008u);
  EXPECT_EQ(plan.use[1500], 2009u);
  for (int32_t r = 2006; r <= 2009; ++r) EXPECT_EQ(plan.use[static_cast<size_t>(r)], kReservoirInUse) << r;
  EXPECT_EQ(plan.use[2010], kReservoirFree);
  EXPECT_EQ(plan.use[2047], kReservoirBad);
  EXPECT_EQ(plan.record.count, 5u);  // every replacement, not only those the map holds
  EXPECT_EQ(plan.firstCopy, 2046);
  EXPECT_EQ(plan.secondCopy, 2045);

  // The next run rebuilds the same picture from the stored record.
  const ManagerBlock stored = ManagerBlock::Unpack(plan.record.Pack());
  EXPECT_EQ(BlockUseOf(stored, ibt, n), plan.use);
  // With no valid record nothing is replaced.
  EXPECT_EQ(BlockUseOf(ManagerBlock{}, ibt, n)[1030], 0u);
}

// The blocks beyond the map take the lowest free reservoir blocks after the
// stored replacements, never one that holds a copy of the record, even when
// the reservoir is nearly used up.
TEST(ManagerBlock, ALaterRunKeepsTheCopiesOutOfTheReplacements) {
  const int32_t n = 1100;  // R = 1076, reservoir 1076..1099 (24 blocks)
  std::vector<int32_t> bad;
  for (int32_t b = 10; b < 20; ++b) bad.push_back(b);      // 10 below the map
  for (int32_t b = 1030; b < 1042; ++b) bad.push_back(b);  // 12 beyond it
  const Ibt ibt = AllGoodExcept(n, bad);
  const ManagerBlockPlan plan = PlanManagerBlock(ibt, n);
  ASSERT_EQ(plan.result, 0);  // 22 replacements, two blocks left for the copies
  EXPECT_EQ(plan.firstCopy, 1099);
  EXPECT_EQ(plan.secondCopy, 1098);
  EXPECT_EQ(plan.use[1041], 1097u);
  EXPECT_EQ(BlockUseOf(plan.record, ibt, n), plan.use);

  // A block that went bad since: it finds no free block, as the copies are
  // not free, and stays without replacement.
  Ibt later = ibt;
  later.SetGood(1050, false);
  const BlockUse use = BlockUseOf(plan.record, later, n);
  EXPECT_EQ(use[1050], 0u);
  EXPECT_EQ(use[1099], kReservoirFree);
  EXPECT_EQ(use[1098], kReservoirFree);
}

// The map's bound at exactly 1024: with N = 1046 the reservoir starts at
// block 1024, the first block the map cannot describe, so its state comes
// from the IBT.
TEST(ManagerBlock, TheFirstBlockBeyondTheMapComesFromTheIbt) {
  const int32_t n = 1046;
  ASSERT_EQ(ReservoirStart(n), 1024);
  const Ibt ibt = AllGoodExcept(n, {5, 1024});
  const ManagerBlockPlan plan = PlanManagerBlock(ibt, n);
  ASSERT_EQ(plan.result, 0);
  EXPECT_EQ(plan.use[5], 1025u);  // 1024 is bad
  EXPECT_EQ(plan.use[1024], kReservoirBad);
  EXPECT_EQ(plan.record.BlockMap[1023], 0u);
  const BlockUse later = BlockUseOf(plan.record, ibt, n);
  EXPECT_EQ(later[1024], kReservoirBad);
  EXPECT_EQ(later[1025], kReservoirInUse);
  EXPECT_EQ(later, plan.use);
}

// A later run rebuilds the replacements beyond the map from the stored
// record and the IBT it reads then, on a few layouts: the first block
// beyond the map bad itself, blocks gone bad since the record was made
// (below the reservoir, and in it). Whatever the layout, the record's two
// copies are never handed out, no more blocks beyond the map are replaced
// than the record counts, and on an unchanged IBT the picture is the one
// the building run had.
TEST(ManagerBlock, ALaterRunRebuildsTheReplacementsBeyondTheMapOnEveryLayout) {
  std::vector<int32_t> crowded;  // fills the reservoir of 1100 blocks (R = 1076) to its copies
  for (int32_t b = 10; b < 20; ++b) crowded.push_back(b);
  for (int32_t b = 1030; b < 1042; ++b) crowded.push_back(b);
  struct Case {
    const char* name;
    int32_t n;
    std::vector<int32_t> bad;                            // when the record was made
    std::vector<int32_t> later;                          // gone bad since
    std::vector<std::pair<int32_t, uint32_t>> expected;  // entries of the later picture
  };
  const Case cases[] = {
      {"block 1024 bad", 2048, {5, 1024, 1030}, {}, {{5, 2006}, {1024, 2007}, {1030, 2008}, {2009, kReservoirFree}}},
      {"block 1024 bad, R = 1025", 1047, {1024}, {}, {{1024, 1025}, {1025, kReservoirInUse}}},
      {"a block beyond the map bad since", 2048, {1030}, {1500}, {{1030, 2006}, {1500, 0}, {2007, kReservoirFree}}},
      {"a reservoir block bad since, the reservoir full", 1100, crowded, {1090}, {{1090, kReservoirBad}, {1041, 0}}},
  };
  for (const Case& c : cases) {
    const Ibt ibt = AllGoodExcept(c.n, c.bad);
    const ManagerBlockPlan plan = PlanManagerBlock(ibt, c.n);
    ASSERT_EQ(plan.result, 0) << c.name;
    const ManagerBlock stored = ManagerBlock::Unpack(plan.record.Pack());
    if (c.later.empty()) {
      EXPECT_EQ(BlockUseOf(stored, ibt, c.n), plan.use) << c.name;
    }

    Ibt now = ibt;
    for (int32_t b : c.later) now.SetGood(b, false);
    const BlockUse use = BlockUseOf(stored, now, c.n);
    for (const auto& [block, entry] : c.expected)
      EXPECT_EQ(use[static_cast<size_t>(block)], entry) << c.name << ", " << block;
    EXPECT_EQ(use[static_cast<size_t>(plan.firstCopy)], kReservoirFree) << c.name;
    EXPECT_EQ(use[static_cast<size_t>(plan.secondCopy)], kReservoirFree) << c.name;
    uint32_t inMap = 0, beyond = 0;
    for (int32_t b = 1; b < ReservoirStart(c.n); ++b) {
      const auto r = ReplacementIn(use, b, c.n);
      if (!r) continue;
      (b < kBlockMapEntries ? inMap : beyond) += 1;
      EXPECT_NE(*r, plan.firstCopy) << c.name << ", " << b;
      EXPECT_NE(*r, plan.secondCopy) << c.name << ", " << b;
    }
    EXPECT_LE(inMap + beyond + 1, stored.count) << c.name;
  }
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
