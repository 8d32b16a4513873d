// The recording view is what every engine test reads a run through, so its
// bookkeeping is checked here once.
#include "support/recording_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace tarnoset::test {
namespace {

using ::testing::ElementsAre;

// The view keeps two copies of a text: the field as last set, and the shown text, which takes over
// the field at Refresh. The second status is set after the refresh, so it must appear in the field
// alone.
TEST(RecordingView, ControlsShowTheFieldsOnlyAfterARefresh) {
  RecordingView view;
  view.SetStatusText("Get Flash IBT!");
  view.SetChipText("NAND 128MB");
  EXPECT_EQ(view.State().statusText, "Get Flash IBT!");
  EXPECT_EQ(view.State().shownStatus, "");
  view.Refresh();
  view.SetStatusText("Get MangrBlk!");
  const ViewState state = view.State();
  EXPECT_EQ(state.shownStatus, "Get Flash IBT!");
  EXPECT_EQ(state.shownChip, "NAND 128MB");
  EXPECT_EQ(state.statusText, "Get MangrBlk!");
  EXPECT_EQ(state.refreshes, 1);
  EXPECT_THAT(view.StatusTexts(), ElementsAre("Get Flash IBT!", "Get MangrBlk!"));
}

TEST(RecordingView, GridKeepsCellsInsideItsSize) {
  RecordingView view;
  view.SetGridColumns(3);
  view.SetGridRows(5);
  view.SetGridCellText(4, 1, "0x00060000");
  view.SetGridCellColor(4, 2, Rgb{200, 20, 20});
  // Rows run from 0 to 4 and columns from 0 to 2, so row 5 here and column 3 below are the first
  // ones outside. Both writes are dropped and counted.
  view.SetGridCellText(5, 0, "beyond the last row");
  view.SetGridCellColor(1, 3, Rgb{0, 192, 0});
  ViewState state = view.State();
  EXPECT_EQ(view.GridRows(), 5);
  EXPECT_EQ(state.CellText(4, 1), "0x00060000");
  EXPECT_EQ(state.CellColor(4, 2), (Rgb{200, 20, 20}));
  EXPECT_EQ(state.CellColor(4, 1), std::nullopt);
  EXPECT_EQ(state.outOfGridWrites, 2);
  EXPECT_EQ(state.CellText(5, 0), "");

  // Shrinking must forget the text and the color of the lost row, or old cells would reappear when
  // the grid grows again.
  view.SetGridRows(4);  // row 4 goes away
  state = view.State();
  EXPECT_EQ(state.CellText(4, 1), "");
  EXPECT_EQ(state.CellColor(4, 2), std::nullopt);
}

// Engine tests compare these strings, so their form is fixed: booleans read as 0 or 1, colors as
// three numbers, and empty text as nothing.
TEST(RecordingView, CallsReadAsTheirArguments) {
  RecordingView view;
  view.SetGridCellText(1, 2, "");
  view.SetGridCellColor(1, 0, Rgb{255, 128, 255});
  view.SetBarPercentText(true);
  view.SetElapsedText("");
  view.ShowMessageBox("Erase block3 fail, #2", "Tarnoset");
  view.InvalidateGrid();
  EXPECT_THAT(view.CallStrings(),
              ElementsAre("SetGridCellText(1, 2, )", "SetGridCellColor(1, 0, 255, 128, 255)", "SetBarPercentText(1)",
                          "SetElapsedText()", "ShowMessageBox(Erase block3 fail, #2, Tarnoset)", "InvalidateGrid()"));
  EXPECT_EQ(view.CallsNamed("ShowMessageBox").at(0).caption, "Tarnoset");
}

TEST(RecordingView, AWorkerReportsWhileTheTestWaits) {
  RecordingView view;
  std::atomic<int> hooked{0};
  view.SetCallHook([&](const ViewCall& call) {
    if (call.name == "SetBarPosition") ++hooked;
  });
  std::thread worker([&] {
    for (int i = 0; i <= 100; ++i) {
      view.SetBarPosition(i);
      view.Refresh();
    }
    view.SetStatusText("done");
  });
  // The text is the start of a call string, without its closing bracket. The time limit keeps a
  // stuck worker from blocking this wait forever.
  EXPECT_TRUE(view.WaitForCall("SetStatusText(done", std::chrono::seconds(30)));
  worker.join();
  EXPECT_EQ(hooked, 101);
  EXPECT_EQ(view.State().barPosition, 100);
  // 101 positions with a refresh each, plus the final status: 101 * 2 + 1 = 203.
  EXPECT_EQ(view.Calls().size(), 203u);
  EXPECT_FALSE(view.WaitForCall("never", std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tarnoset::test
