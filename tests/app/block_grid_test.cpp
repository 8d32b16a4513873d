// The block grid: the model's own rules, and the grid calls of the flash
// operations made from a worker thread through the window's view.

#include "app/block_grid_widget.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <atomic>
#include <thread>

#include "app/color_progress_bar.h"
#include "app/window_fixture.h"
#include "core/block_grid.h"

namespace tarnoset::test {
namespace {

class BlockGridTest : public ::testing::Test {
 protected:
  BlockGridTest() { EnsureApplication(); }
};

TEST_F(BlockGridTest, FixedRowIsTheHeaderAndCountsKeepTheirCells) {
  BlockGridWidget grid;
  BlockGridModel& m = grid.Model();
  m.SetRows(4);
  m.SetColumns(3);
  m.SetFixed(1, 0);
  m.SetCellText(0, 1, QStringLiteral("ADDRESS"));
  m.SetCellText(2, 1, QStringLiteral("0x00004000"));
  m.SetCellColor(2, 2, QColor(0, 192, 0));
  EXPECT_EQ(m.rowCount(), 3);
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("ADDRESS"));
  EXPECT_EQ(m.data(m.index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("0x00004000"));
  EXPECT_EQ(m.data(m.index(1, 2), Qt::BackgroundRole).value<QColor>(), QColor(0, 192, 0));
  EXPECT_FALSE(m.data(m.index(0, 2), Qt::BackgroundRole).isValid());
  m.SetRows(10);
  EXPECT_EQ(m.CellText(2, 1), QStringLiteral("0x00004000"));
  EXPECT_EQ(m.CellColor(2, 2), QColor(0, 192, 0));
  // Cells outside the grid are passed over.
  m.SetCellText(10, 0, QStringLiteral("x"));
  m.SetCellText(1, 3, QStringLiteral("x"));
  m.SetCellColor(-1, 0, QColor(1, 2, 3));
  EXPECT_EQ(m.Rows(), 10);
  m.SetColumns(0);
  m.SetRows(0);
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_EQ(m.columnCount(), 0);
}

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
    m.SetColumnAlignment(0, c.code);
    m.SetCellText(1, 0, c.text);
    EXPECT_EQ(m.data(m.index(1, 0), Qt::TextAlignmentRole).value<Qt::Alignment>(), c.alignment) << c.code;
  }
}

class GridThroughViewTest : public WindowTest {
 protected:
  // Runs `work` on a worker thread, dispatching the window's events meanwhile.
  void OnWorker(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    const bool finished = WaitFor([&] { return done.load(); }, 60000);
    worker.join();
    ASSERT_TRUE(finished);
  }
};

TEST_F(GridThroughViewTest, FillAndPaintFromTheWorker) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  const FlashChipInfo chip{1024, 0x20000, 2048, 64, 1, 1};
  OnWorker([&] {
    FillBlockGrid(&view, chip.BlockCount, chip.BlockSize);
    PaintBlockRow(&view, 3, kProgrammedColor);
    PaintBlockRow(&view, 100, kBlockFailedColor);
    SetBlockText(&view, 100, kStatusColumn, "NG");
    view.SetBarColor({11, 212, 11});
    view.SetBarPosition(100);
  });
  BlockGridWidget& grid = Window().Grid();
  const BlockGridModel& m = grid.Model();
  EXPECT_EQ(m.Rows(), 1025);
  EXPECT_EQ(m.Columns(), 3);
  EXPECT_EQ(grid.horizontalHeader()->isVisible(), true);
  EXPECT_EQ(m.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("BLOCK"));
  EXPECT_EQ(m.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("STATUS"));
  EXPECT_EQ(m.CellText(4, 0), QStringLiteral("3"));
  EXPECT_EQ(m.CellText(4, 1), QStringLiteral("0x00060000"));
  EXPECT_EQ(m.CellText(1024, 1), QStringLiteral("0x07FE0000"));
  EXPECT_EQ(m.Foreground(), QColor(20, 20, 200));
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

  OnWorker([&] { ClearBlockGrid(&view); });
  EXPECT_EQ(m.Rows(), 0);
  EXPECT_EQ(m.Columns(), 0);
}

TEST_F(GridThroughViewTest, TopRowStaysAtOneForTheFirstBlocks) {
  ASSERT_TRUE(Open());
  WindowRunView view(Window());
  OnWorker([&] {
    FillBlockGrid(&view, 200, 0x4000);
    PaintBlockRow(&view, 150, kErasedColor);
    PaintBlockRow(&view, 2, kErasedColor);
  });
  EXPECT_EQ(Window().Grid().TopRow(), 1);
}

}  // namespace
}  // namespace tarnoset::test
