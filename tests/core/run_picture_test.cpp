// The run's typed events drawn as the window shows them: each block outcome
// of each phase as its row's cells, and the bar and texts with the link's
// own formats.

#include "core/run_picture.h"

#include <gtest/gtest.h>

#include "core/block_grid.h"
#include "support/recording_view.h"

namespace tarnoset::test {
namespace {

using Calls = std::vector<std::string>;

// The calls a picture makes for `outcome` in `phase`, on a grid of 16 blocks;
// `erasedFirst`: the block's erase was reported before it.
Calls BlockCalls(RunPhase phase, const BlockOutcome& outcome, bool erasedFirst) {
  RecordingView view;
  RunPicture picture(LinkKind::kSerial, view);
  picture.OnBlockGrid(BlockGridLayout{16, 0x20000});
  picture.OnPhase(PhaseStart{phase});
  view.ClearCalls();
  if (erasedFirst) picture.OnBlockErased(outcome.block);
  picture.OnBlock(outcome);
  return view.CallStrings();
}

// A row painted in `rgb` ("255, 128, 255") at grid row `row`, top row `top`.
Calls Paint(int row, const std::string& rgb, int top) {
  const std::string r = std::to_string(row);
  return {"SetGridCellColor(" + r + ", 0, " + rgb + ")", "SetGridCellColor(" + r + ", 1, " + rgb + ")",
          "SetGridCellColor(" + r + ", 2, " + rgb + ")", "SetGridTopRow(" + std::to_string(top) + ")", "Refresh()"};
}

Calls Text(int row, const std::string& text) {
  return {"SetGridCellText(" + std::to_string(row) + ", 2, " + text + ")"};
}

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kPink = "255, 128, 255";
const std::string kGreen = "0, 192, 0";
const std::string kYellow = "192, 192, 0";
const std::string kRed = "200, 20, 20";

TEST(RunPictureTest, EachOutcomeShowsOnItsRow) {
  struct Case {
    const char* name;
    RunPhase phase;
    BlockOutcome outcome;
    Calls calls;
    bool erasedFirst = false;
  };
  const Case cases[] = {
      {"erased", RunPhase::kErase, {3, BlockResult::kErased}, Paint(4, kPink, 1) + Text(4, "G")},
      {"erased into its stand-in",
       RunPhase::kErase,
       {3, BlockResult::kErased, 12},
       Paint(13, kPink, 9) + Text(13, "G")},
      {"bad, replaced, while erasing", RunPhase::kErase, {3, BlockResult::kBadReplaced, 12}, Text(4, "NG")},
      {"bad, passed over, while erasing", RunPhase::kErase, {3, BlockResult::kBadSkipped}, Text(4, "NG")},
      {"erase failed on the stand-in",
       RunPhase::kErase,
       {3, BlockResult::kFailed, 12, 3010},
       Paint(13, kRed, 9) + Text(13, "NG")},
      {"programmed into its replacement",
       RunPhase::kPartition,
       {7, BlockResult::kProgrammed, 14},
       Paint(15, kGreen, 11)},
      {"write failed", RunPhase::kPartition, {7, BlockResult::kFailed, -1, 1003}, Paint(8, kRed, 4)},
      {"read from its replacement", RunPhase::kReadBack, {7, BlockResult::kRead, 14}, Paint(15, kYellow, 11)},
      {"bad, passed over, while reading", RunPhase::kReadBack, {7, BlockResult::kBadSkipped}, {}},
      {"read failed", RunPhase::kReadBack, {7, BlockResult::kFailed, -1, 1003}, Paint(8, kRed, 4)},
      {"manager block written",
       RunPhase::kManagerBlock,
       {14, BlockResult::kProgrammed},
       Paint(15, kPink, 11) + Text(15, "G") + Paint(15, kGreen, 11),
       true},
      {"manager block erase failed",
       RunPhase::kManagerBlock,
       {14, BlockResult::kFailed, -1, -4},
       Paint(15, kRed, 11) + Text(15, "NG")},
      {"manager block write failed",
       RunPhase::kManagerBlock,
       {14, BlockResult::kFailed, -1, -5},
       Paint(15, kPink, 11) + Text(15, "G") + Paint(15, kRed, 11),
       true},
      {"boot image written",
       RunPhase::kBootImage,
       {0, BlockResult::kProgrammed},
       Text(1, "G") + Paint(1, kGreen, 1),
       true},
      {"boot image write failed", RunPhase::kBootImage, {0, BlockResult::kFailed, -1, 1003}, Text(1, "G"), true},
      {"boot image erase failed", RunPhase::kBootImage, {0, BlockResult::kFailed, -1, 3010}, {}},
      {"a block beyond the grid", RunPhase::kPartition, {16, BlockResult::kProgrammed}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BlockCalls(c.phase, c.outcome, c.erasedFirst), c.calls) << c.name;
}

TEST(RunPictureTest, ElapsedTextAndPercentTextFollowTheLink) {
  struct Case {
    LinkKind kind;
    uint32_t ms;
    const char* text;
    bool percentRefreshes;
  };
  for (const Case& c : {Case{LinkKind::kSerial, 2999, "2秒", false}, Case{LinkKind::kUsb, 999, "1.00 S", true},
                        Case{LinkKind::kUsb, 12345, "12.35 S", true}}) {
    RecordingView view;
    RunPicture picture(c.kind, view);
    picture.OnElapsed(ElapsedTime{true, c.ms});
    picture.OnElapsed(ElapsedTime{false, 0});
    BarChange percent;
    percent.what = BarChange::kPercentText;
    percent.on = true;
    picture.OnBar(percent);
    Calls expected{std::string("SetElapsedText(") + c.text + ")", "Refresh()", "SetElapsedText()",
                   "SetBarPercentText(1)"};
    if (c.percentRefreshes) expected.push_back("Refresh()");
    EXPECT_EQ(view.CallStrings(), expected) << c.text;
  }
}

TEST(RunPictureTest, AnEmptyLayoutClearsTheGridAndTheChipText) {
  RecordingView view;
  RunPicture picture(LinkKind::kSerial, view);
  picture.OnChip(" EC, A1");
  picture.OnBlockGrid(BlockGridLayout{4, 0x4000});
  EXPECT_EQ(view.State().CellText(4, 1), "0x0000C000");
  view.ClearCalls();
  picture.OnBlockGrid(BlockGridLayout{0, 0});
  EXPECT_EQ(view.CallStrings(), (Calls{"SetGridColumns(0)", "SetGridRows(0)", "SetChipText()", "Refresh()"}));
}

}  // namespace
}  // namespace tarnoset::test
