/*
 * Checks which blocks each erase range code covers on chips of 1024 and 2048 blocks, through one
 * table of inputs and expected spans, and which codes need the end of the code area to be known
 * first.
 */
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnoset
