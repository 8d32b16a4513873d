// The block grid operations and the geometry helpers.

#include "flash/block_grid.h"

#include <gtest/gtest.h>

#include "support/recording_view.h"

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

TEST(BlockGridTest, PaintScrollsWithThreeRowsAbove) {
  RecordingView view;
  FillBlockGrid(&view, kChip);
  struct Case {
    int32_t block;
    int32_t top;
  };
  // Block b sits in row b + 1, below the heading row. The top row becomes b - 3 but not less than
  // 1: block 5 gives 2, block 2 stays at 1.
  for (const Case& c : {Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{100, 97}, Case{1023, 1020}}) {
    PaintBlockRow(&view, c.block, Rgb{255, 128, 255});
    const ViewState s = view.State();
    EXPECT_EQ(s.gridTopRow, c.top) << c.block;
    for (int32_t column = 0; column < 3; ++column) {
      EXPECT_EQ(s.CellColor(c.block + 1, column), (Rgb{255, 128, 255})) << c.block;
    }
  }
}

TEST(BlockGridTest, BlocksWithoutARowArePassedOver) {
  RecordingView view;
  FillBlockGrid(&view, kChip);
  // Drops the calls made by the fill. Block 1024 would need row 1025 of a grid that ends at row
  // 1024, block -1 would hit the headings, and column 3 lies past the last column.
  view.ClearCalls();
  PaintBlockRow(&view, 1024, Rgb{1, 2, 3});
  PaintBlockRow(&view, -1, Rgb{1, 2, 3});
  SetBlockText(&view, 1024, 2, "NG");
  SetBlockText(&view, 5, 3, "NG");
  EXPECT_TRUE(view.Calls().empty());
  SetBlockText(&view, 5, 2, "NG");
  EXPECT_EQ(view.State().CellText(6, 2), "NG");
  // Without a window nothing happens and nothing breaks.
  FillBlockGrid(nullptr, kChip);
  PaintBlockRow(nullptr, 1, Rgb{});
  SetBlockText(nullptr, 1, 2, "G");
  ClearBlockGrid(nullptr);
}

TEST(BlockGridTest, ClearEmptiesGridAndChipText) {
  RecordingView view;
  view.SetChipText(" EC, A1");
  FillBlockGrid(&view, kChip);
  view.ClearCalls();
  ClearBlockGrid(&view);
  EXPECT_EQ(view.CallStrings(),
            (std::vector<std::string>{"SetGridColumns(0)", "SetGridRows(0)", "SetChipText()", "Refresh()"}));
  EXPECT_EQ(view.State().shownChip, "");
  EXPECT_TRUE(view.State().cellTexts.empty());
}

}  // namespace
}  // namespace tarnoset::test
