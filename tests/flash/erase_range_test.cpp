#include <gtest/gtest.h>

#include "flash/placement.h"
#include "run/operation_phase.h"

namespace tarnoset {
namespace {

FlashChipInfo Chip(int32_t blocks, int32_t blockSize) {
  FlashChipInfo chip;
  chip.BlockCount = blocks;
  chip.BlockSize = blockSize;
  chip.PageSize = 2048;
  chip.SpareSize = 64;
  return chip;
}

TEST(EraseRanges, BlocksOfEachRange) {
  struct Case {
    int32_t range;
    int32_t blocks;
    uint32_t start, end;  // RangeStart, RangeEnd
    int32_t codeEnd;
    BlockSpan span;
  };
  // Spans exclude their end block, while the end address of range 1 is included: 0x5FFFF is the
  // last byte of block 2, so the span ends at 3. Range 3 ignores the code end of 40.
  const Case cases[] = {
      {0, 1024, 0, 0, 40, {40, 950}},          // file system: code end to the reserved tail
      {1, 1024, 0x20000, 0x20000, 0, {1, 2}},  // one address: exactly its block
      {1, 1024, 0x20000, 0x5FFFF, 0, {1, 3}},
      {1, 1024, 0xFFFFFFFF, 0xFFFFFFFF, 0, {32767, 32768}},  // unsigned: no negative block
      {2, 1024, 0, 0, 40, {0, 40}},
      {3, 1024, 0, 0, 40, {0, 950}},
      {4, 1024, 0, 0, 0, {950, 1002}},  // EEROM: up to the reservoir
      {4, 2048, 0, 0, 0, {1974, 2006}},
  };
  for (const Case& c : cases) {
    const auto span = EraseRangeBlocks(c.range, Chip(c.blocks, 0x20000), c.start, c.end, c.codeEnd);
    ASSERT_TRUE(span) << c.range;
    EXPECT_EQ(*span, c.span) << "range " << c.range << " start " << c.start;
  }
  // Codes just outside the table give no span at all, not an empty one.
  EXPECT_FALSE(EraseRangeBlocks(5, Chip(1024, 0x20000), 0, 0, 0));
  EXPECT_FALSE(EraseRangeBlocks(-1, Chip(1024, 0x20000), 0, 0, 0));
  EXPECT_TRUE(EraseRangeNeedsCodeEnd(0));
  EXPECT_TRUE(EraseRangeNeedsCodeEnd(2));
  EXPECT_FALSE(EraseRangeNeedsCodeEnd(1));
  EXPECT_FALSE(EraseRangeNeedsCodeEnd(4));
}

// The whole blocks an area's addresses fall in, and whether they reach what
// only a confirmed erase may touch: block 0, the EEROM area (950..1001 on
// 1024 blocks) or the reservoir (1002..1023).
TEST(EraseRanges, AnAreaRoundsOutToWholeBlocksAndNamesWhatTheyHold) {
  constexpr uint32_t b = 0x20000;
  struct Case {
    uint32_t start, end;
    int32_t first, last;
    bool boot, eerom, reservoir;
  };
  const Case cases[] = {
      {0x1, 0x2, 0, 0, true, false, false},  // two bytes of block 0: all of block 0
      {b, 2 * b - 1, 1, 1, false, false, false},
      {b + 1, b + 2, 1, 1, false, false, false},
      {b, 950 * b - 1, 1, 949, false, false, false},  // up to the last block of the file system
      {949 * b, 950 * b, 949, 950, false, true, false},
      {1001 * b + 5, 1001 * b + 6, 1001, 1001, false, true, false},
      {1002 * b, 1002 * b, 1002, 1002, false, false, true},
      {1000 * b, 1024 * b - 1, 1000, 1023, false, true, true},
      {0, 1024 * b - 1, 0, 1023, true, true, true},
  };
  for (const Case& c : cases) {
    const EraseArea area = PlanEraseArea(Chip(1024, b), c.start, c.end);
    EXPECT_EQ(area.start, c.start);
    EXPECT_EQ(area.end, c.end);
    EXPECT_EQ(area.firstBlock, c.first) << std::hex << c.start;
    EXPECT_EQ(area.lastBlock, c.last) << std::hex << c.start;
    EXPECT_EQ(area.firstAddress, static_cast<uint32_t>(c.first) * b);
    EXPECT_EQ(area.lastAddress, static_cast<uint32_t>(c.last + 1) * b - 1);
    EXPECT_EQ(area.bootBlock, c.boot) << std::hex << c.start;
    EXPECT_EQ(area.eerom, c.eerom) << std::hex << c.start;
    EXPECT_EQ(area.reservoir, c.reservoir) << std::hex << c.start;
    EXPECT_EQ(area.NeedsConfirmation(), c.boot || c.eerom || c.reservoir);
  }
  EXPECT_EQ(EraseAreaText(PlanEraseArea(Chip(1024, b), 0x1, 0x2)),
            "area 0x00000001..0x00000002 covers whole blocks 0..0 (0x00000000..0x0001FFFF), which hold block 0 "
            "(the boot image)");
}

}  // namespace
}  // namespace tarnoset
