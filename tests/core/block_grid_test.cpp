// The block grid operations on a view.

#include "core/block_grid.h"

#include <gtest/gtest.h>

#include "support/recording_view.h"

namespace tarnoset::test {
namespace {

// Valid blocks are 0 to 1023; at 0x20000 bytes each they cover 128 MiB.
constexpr int32_t kBlocks = 1024;
constexpr int32_t kBlockSize = 0x20000;

TEST(BlockGridTest, PaintScrollsWithThreeRowsAbove) {
  RecordingView view;
  FillBlockGrid(&view, kBlocks, kBlockSize);
  struct Case {
    int32_t block;
    int32_t top;
  };
  // The expected top row is the block number less 3, but not below 1: block 100 gives 97, block 5
  // gives 2, and block 2 would give -1 and stays at 1.
  for (const Case& c : {Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{100, 97}, Case{1023, 1020}}) {
    PaintBlockRow(&view, c.block, Rgb{255, 128, 255});
    const ViewState s = view.State();
    EXPECT_EQ(s.gridTopRow, c.top) << c.block;
    for (int32_t column = 0; column < 3; ++column) {
      // A block's cells are one row further down than its number, and all three columns take the
      // colour.
      EXPECT_EQ(s.CellColor(c.block + 1, column), (Rgb{255, 128, 255})) << c.block;
    }
  }
}

TEST(BlockGridTest, BlocksWithoutARowArePassedOver) {
  RecordingView view;
  FillBlockGrid(&view, kBlocks, kBlockSize);
  // Forgets the calls made by the filling, so that an empty list proves the out-of-range calls
  // below never reached the view. 1024 is one past the last block and 3 one past the last column.
  view.ClearCalls();
  PaintBlockRow(&view, 1024, Rgb{1, 2, 3});
  PaintBlockRow(&view, -1, Rgb{1, 2, 3});
  SetBlockText(&view, 1024, 2, "NG");
  SetBlockText(&view, 5, 3, "NG");
  EXPECT_TRUE(view.Calls().empty());
  SetBlockText(&view, 5, 2, "NG");
  EXPECT_EQ(view.State().CellText(6, 2), "NG");
  // Without a window nothing happens and nothing breaks.
  FillBlockGrid(nullptr, kBlocks, kBlockSize);
  PaintBlockRow(nullptr, 1, Rgb{});
  SetBlockText(nullptr, 1, 2, "G");
  ClearBlockGrid(nullptr);
}

TEST(BlockGridTest, ClearEmptiesGridAndChipText) {
  RecordingView view;
  view.SetChipText(" EC, A1");
  FillBlockGrid(&view, kBlocks, kBlockSize);
  view.ClearCalls();
  ClearBlockGrid(&view);
  // The comparison is exact, so the order of the calls counts as well as their number.
  EXPECT_EQ(view.CallStrings(),
            (std::vector<std::string>{"SetGridColumns(0)", "SetGridRows(0)", "SetChipText()", "Refresh()"}));
  EXPECT_EQ(view.State().shownChip, "");
  EXPECT_TRUE(view.State().cellTexts.empty());
}

}  // namespace
}  // namespace tarnoset::test
