// The block grid: the model's own rules, and a run's events sent from a
// worker thread and drawn through the window's view.

#include "app/block_grid_widget.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHeaderView>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/color_progress_bar.h"
#include "app/window_fixture.h"
#include "core/block_grid.h"
#include "core/run_reporter.h"

namespace tarnoset::test {
namespace {

// Widgets and grid models need a QApplication, so the fixture makes sure of one before a test body
// builds them. EnsureApplication returns early when one exists, so all the tests in the program
// share it.
class BlockGridTest : public ::testing::Test {
 protected:
  BlockGridTest() { EnsureApplication(); }
};

// Two row numberings meet here. The cell calls count the fixed row, while the Qt model calls start
// below it, so cell (2, 1) is read back as index (1, 1).
TEST_F(BlockGridTest, FixedRowIsTheHeaderAndCountsKeepTheirCells) {
  BlockGridWidget grid;
  BlockGridModel& m = grid.Model();
  m.SetRows(4);
  m.SetColumns(3);
  m.SetFixed(1, 0);
  m.SetCellText(0, 1, QStringLiteral("ADDRESS"));
  m.SetCellText(2, 1, QStringLiteral("0x00004000"));
  m.SetCellColor(2, 2, QColor(0, 192, 0));
  // Four rows less the one fixed row leave three for the view.
  EXPECT_EQ(m.rowCount(), 3);
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("ADDRESS"));
  EXPECT_EQ(m.data(m.index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("0x00004000"));
  EXPECT_EQ(m.data(m.index(1, 2), Qt::BackgroundRole).value<QColor>(), QColor(0, 192, 0));
  // A cell that was never coloured gives an invalid value, not a default colour, so the view
  // paints its usual background.
  EXPECT_FALSE(m.data(m.index(0, 2), Qt::BackgroundRole).isValid());
  // Growing from 4 to 10 rows must keep the text and colour already set, which the next two checks
  // read by cell number.
  m.SetRows(10);
  EXPECT_EQ(m.CellText(2, 1), QStringLiteral("0x00004000"));
  EXPECT_EQ(m.CellColor(2, 2), QColor(0, 192, 0));
  // Cells outside the grid are passed over.
  m.SetCellText(10, 0, QStringLiteral("x"));
  // The columns run from 0 to 2, so 3 is the first one outside, just as row 10 is the first
  // outside rows 0 to 9.
  m.SetCellText(1, 3, QStringLiteral("x"));
  m.SetCellColor(-1, 0, QColor(1, 2, 3));
  // The writes outside must not have grown the grid either.
  EXPECT_EQ(m.Rows(), 10);
  m.SetColumns(0);
  m.SetRows(0);
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_EQ(m.columnCount(), 0);
}

// Code 9 depends on the text: the number "12" goes to the right and the word "NG" to the left. The
// other codes tried here fix the corner by themselves.
TEST_F(BlockGridTest, AlignmentCodesMapToTheirCorners) {
  BlockGridModel m;
  m.SetRows(2);
  m.SetColumns(1);
  struct Case {
    int code;
    QString text;
    Qt::Alignment alignment;
  };
  const Case cases[] = {
      {0, "a", Qt::AlignLeft | Qt::AlignTop},        {3, "a", Qt::AlignHCenter | Qt::AlignTop},
      {4, "a", Qt::AlignHCenter | Qt::AlignVCenter}, {8, "a", Qt::AlignRight | Qt::AlignBottom},
      {9, "12", Qt::AlignRight | Qt::AlignVCenter},  {9, "NG", Qt::AlignLeft | Qt::AlignVCenter},
  };
  for (const Case& c : cases) {
    // No row is fixed in this test, so cell (1, 0) is also index (1, 0), without the shift by one.
    m.SetColumnAlignment(0, c.code);
    m.SetCellText(1, 0, c.text);
    EXPECT_EQ(m.data(m.index(1, 0), Qt::TextAlignmentRole).value<Qt::Alignment>(), c.alignment) << c.code;
  }
}

// Reports to the window as a run does, from a second thread, while the test's own thread plays the
// window's thread and dispatches its events.
class GridThroughViewTest : public WindowTest {
 protected:
  // Runs `work` on a worker thread, dispatching the window's events meanwhile
  // and once more after it, for the last batch it queued.
  void OnWorker(const std::function<void()>& work) {
    // Atomic because the worker sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    const bool finished = WaitFor([&] { return done.load(); }, 60000);
    // The join comes before the ASSERT, which returns on failure: destroying a thread that is
    // still joinable ends the program, and the worker uses locals of this function by reference.
    worker.join();
    QCoreApplication::processEvents();
    ASSERT_TRUE(finished);
  }

  static void Block(RunReporter& reporter, int32_t block, BlockResult result) {
    reporter.ReportBlock(BlockOutcome{block, result});
  }
};

TEST_F(GridThroughViewTest, FillAndPaintFromTheWorker) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  RunReporter reporter(LinkKind::kSerial);
  reporter.Bind(&view);
  OnWorker([&] {
    reporter.ShowBlockGrid(1024, 0x20000);
    reporter.BeginPhase(PhaseStart{RunPhase::kPartition});
    Block(reporter, 3, BlockResult::kProgrammed);
    reporter.BeginPhase(PhaseStart{RunPhase::kErase});
    Block(reporter, 100, BlockResult::kFailed);
    reporter.ShowSuccess();
  });
  BlockGridWidget& grid = Window().Grid();
  // A reference to the live model, so the checks after the second OnWorker see the emptied grid
  // through it.
  const BlockGridModel& m = grid.Model();
  // 1024 blocks and the header row.
  EXPECT_EQ(m.Rows(), 1025);
  EXPECT_EQ(m.Columns(), 3);
  EXPECT_EQ(grid.horizontalHeader()->isVisible(), true);
  EXPECT_EQ(m.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("BLOCK"));
  EXPECT_EQ(m.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("STATUS"));
  // Block b stands in row b + 1, so block 3 is in row 4 and its address is 3 * 0x20000 = 0x60000.
  // The last block, 1023, is in row 1024 at 1023 * 0x20000 = 0x07FE0000.
  EXPECT_EQ(m.CellText(4, 0), QStringLiteral("3"));
  EXPECT_EQ(m.CellText(4, 1), QStringLiteral("0x00060000"));
  EXPECT_EQ(m.CellText(1024, 1), QStringLiteral("0x07FE0000"));
  EXPECT_EQ(m.Foreground(), QColor(20, 20, 200));
  // A result colours the whole row, not just the status cell.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m.CellColor(4, c), QColor(0, 192, 0));
    EXPECT_EQ(m.CellColor(101, c), QColor(200, 20, 20));
  }
  EXPECT_EQ(m.CellText(101, 2), QStringLiteral("NG"));
  // The last paint left block 100 with three rows above it: top row 97.
  EXPECT_EQ(grid.TopRow(), 97);
  // 960 / 1480 / 960 twips at the screen's resolution.
  EXPECT_EQ(grid.columnWidth(1), 1480 * grid.logicalDpiX() / 1440);
  EXPECT_EQ(Window().Bar().Position(), 100);
  EXPECT_EQ(Window().Bar().BarColor(), QColor(11, 212, 11));

  // Zero blocks take the header row and the columns away too; the count is not 0 + 1.
  OnWorker([&] { reporter.ShowBlockGrid(0, 0); });
  EXPECT_EQ(m.Rows(), 0);
  EXPECT_EQ(m.Columns(), 0);
}

// Three rows of lead above block 2 would give a top row of 2 - 3 = -1; the view stops at 1, the
// first row under the header. Block 2 is reported last because the last paint decides the
// position.
TEST_F(GridThroughViewTest, TopRowStaysAtOneForTheFirstBlocks) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  RunReporter reporter(LinkKind::kSerial);
  reporter.Bind(&view);
  OnWorker([&] {
    reporter.ShowBlockGrid(200, 0x4000);
    Block(reporter, 150, BlockResult::kErased);
    Block(reporter, 2, BlockResult::kErased);
  });
  EXPECT_EQ(Window().Grid().TopRow(), 1);
}

TEST_F(GridThroughViewTest, TheWorkerNeverWaitsForTheWindowToDraw) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  RunReporter reporter(LinkKind::kUsb);
  reporter.Bind(&view);
  // The window's thread dispatches nothing until the worker has finished: a
  // worker that waited for it would never finish.
  std::atomic<bool> done{false};
  // A plain thread instead of OnWorker, because OnWorker dispatches events while it waits and
  // would hide a worker that depends on them.
  std::thread worker([&] {
    reporter.ShowBlockGrid(1024, 0x20000);
    reporter.SetPercentText(true);
    reporter.BeginPhase(PhaseStart{RunPhase::kPartition});
    reporter.SetProgressTotal(1000);
    // One byte per block against a total of 1000 brings the bar to exactly 100 percent.
    for (int32_t b = 0; b < 1000; ++b) {
      Block(reporter, b, BlockResult::kProgrammed);
      reporter.AddBytes(1);
    }
    reporter.ShowStatus("Write nand_boot file...");
    reporter.ShowElapsed(1234);
    done = true;
  });
  // Sleeps for at most 100 * 100 ms = 10 s and dispatches nothing meanwhile.
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool finished = done.load();
  if (!finished) WaitFor([&] { return done.load(); }, 600000);  // lets a waiting worker end, to be joined
  worker.join();
  ASSERT_TRUE(finished) << "the worker waited for the window's thread";
  EXPECT_EQ(view.WorkerWaits(), 0);
  // Nothing is drawn yet; one dispatch draws it all.
  EXPECT_EQ(Window().Grid().Model().Rows(), 0);
  QCoreApplication::processEvents();
  const BlockGridModel& m = Window().Grid().Model();
  EXPECT_EQ(m.Rows(), 1025);
  // Row 1000 holds block 999, the last one reported.
  EXPECT_EQ(m.CellColor(1000, 2), QColor(0, 192, 0));
  EXPECT_EQ(Window().Bar().Position(), 100);
  EXPECT_EQ(LabelText("status_1003"), QStringLiteral("Write nand_boot file..."));
  EXPECT_EQ(LabelText("elapsed_1012"), QStringLiteral("1.23 S"));
  // More than two thousand reports must reach the window in fewer than ten batches, so updates are
  // gathered and not posted one by one.
  EXPECT_LT(view.Batches(), 10);
}

TEST_F(GridThroughViewTest, AMessageBoxWaitsAndComesAfterWhatWasQueued) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  RunReporter reporter(LinkKind::kSerial);
  reporter.SetDebugMode(true);
  reporter.Bind(&view);
  ModalDriver modals;
  QString statusAtTheBox;
  // Runs while the box is open, so it records what the status label showed at that moment. Reading
  // the label after the run could not prove the order.
  modals.Expect([&](QWidget* box) {
    statusAtTheBox = LabelText("status_1003");
    ModalDriver::AcceptBox(box);
  });
  OnWorker([&] {
    reporter.ShowStatus("Erase nand flash blocks... ...");
    reporter.ShowErrorBox("Erase block5 fail, #3010");
  });
  EXPECT_TRUE(modals.AllHandled());
  ASSERT_EQ(modals.Seen().size(), 1u);
  EXPECT_EQ(modals.Seen()[0].text, QStringLiteral("Erase block5 fail, #3010"));
  EXPECT_EQ(statusAtTheBox, QStringLiteral("Erase nand flash blocks... ..."));
  // The box is the one report that held the worker; the status line before it was queued without a
  // wait.
  EXPECT_EQ(view.WorkerWaits(), 1);
}

}  // namespace
}  // namespace tarnoset::test
