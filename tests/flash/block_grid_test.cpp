// The flash geometry helpers and the IBT.

#include <gtest/gtest.h>

#include "link/flash_chip.h"

namespace tarnoset::test {
namespace {

// Sizes are in bytes: a block of 0x20000 over pages of 2048 gives 64 pages. The last two numbers
// are the erase and write time, which no test here looks at.
const FlashChipInfo kChip{1024, 0x20000, 2048, 64, 0, 0};

TEST(GeometryTest, DerivedQuantities) {
  EXPECT_EQ(PagesPerBlock(kChip), 64);
  EXPECT_EQ(UnitSize(kChip, false), 2048);
  EXPECT_EQ(UnitSize(kChip, true), 2112);
  EXPECT_EQ(RawBlockSize(kChip), 64 * 2112);
  // The reservoir takes the last 22 of 1024 blocks but the last 42 of 2048, so it grows with the
  // chip. The reserved tail checked next begins 74 blocks before the end: 1024 - 74 = 950.
  EXPECT_EQ(ReservoirStart(1024), 1002);
  EXPECT_EQ(ReservoirStart(2048), 2006);
  EXPECT_EQ(ReservedTailStart(kChip), 950);
  EXPECT_EQ(BlockOfOffset(kChip, -0x20000), -1);
  EXPECT_EQ(BlockOfAddress(kChip, 0xFFFE0000u), 0x7FFFu);  // unsigned: no negative block
  EXPECT_EQ(BlockAddress(FlashChipInfo{16384, 0x20000, 2048, 64}, 16383), 0x7FFE0000u);
}

TEST(IbtTest, OneBitPerBlockLeastSignificantFirst) {
  Ibt ibt;
  ibt.bytes[0] = 0x05;  // blocks 0 and 2 good
  // Bit 7 of byte 2047 is block 2047 * 8 + 7 = 16383, the last one the table can hold.
  ibt.bytes[2047] = 0x80;
  EXPECT_TRUE(ibt.IsGoodBlock(0));
  EXPECT_FALSE(ibt.IsGoodBlock(1));
  EXPECT_TRUE(ibt.IsGoodBlock(2));
  EXPECT_TRUE(ibt.IsGoodBlock(16383));
  EXPECT_FALSE(ibt.IsGoodBlock(16384));  // outside the table: bad
  EXPECT_FALSE(ibt.IsGoodBlock(-1));
}

}  // namespace
}  // namespace tarnoset::test
