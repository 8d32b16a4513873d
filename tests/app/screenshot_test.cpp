// Pictures of the main window on a real X server (run under xvfb-run with
// the CJK font installed): idle, during a run and after it. They are kept in
// the build folder (tests/app_screenshots/) for people to look at; the test
// checks only that each picture was taken and shows the window's size.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>

#include "app/block_grid_widget.h"
#include "app/partition_table_dialog.h"
#include "app/range_dialog.h"
#include "app/small_dialogs.h"
#include "app/window_fixture.h"
#include "common/program_folder.h"
#include "support/handset_sim_process.h"

namespace tarnoset::test {
namespace {

// TARNOSET_SCREENSHOTS wins when it is set and not empty, otherwise the folder is found from the
// binary folder. It is created here because saving a pixmap does not make missing folders, and the
// slash at the end lets callers append a bare file name.
std::string ShotFolder() {
  const char* folder = std::getenv("TARNOSET_SCREENSHOTS");
  std::string path = folder && *folder ? folder : std::string(TARNOSET_BIN_DIR) + "/../tests/app_screenshots";
  std::filesystem::create_directories(path);
  return path + "/";
}

// With QT_SCALE_FACTOR=2 the idle picture becomes main_idle_x2.png, so runs at different scales do
// not overwrite each other in the same folder.
std::string Suffix() {
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  return scale && *scale ? std::string("_x") + scale : std::string();
}

class ScreenshotTest : public WindowTest {
 protected:
  void Shoot(const std::string& name) {
    // Pending layout and paint events are handled first, so the picture shows the state the test
    // has just brought about.
    QCoreApplication::processEvents();
    const QPixmap shot = Window().grab();
    const std::string path = ShotFolder() + name + Suffix() + ".png";
    // A failed ASSERT returns from Shoot only; the calling test carries on with its next step.
    ASSERT_TRUE(shot.save(QString::fromStdString(path))) << path;
    // The pixmap is counted in device pixels, at scale 2 twice the window's width and height. The
    // device independent size divides that out, so the comparison holds at any scale.
    EXPECT_EQ(shot.deviceIndependentSize().toSize(), Window().size());
  }
};

TEST_F(ScreenshotTest, Idle) {
  ASSERT_TRUE(Open({"/dev/ttyS0", "/dev/ttyUSB0"}));
  Shoot("main_idle");
}

TEST_F(ScreenshotTest, Dialogs) {
  ASSERT_TRUE(Open());
  auto shoot = [](QWidget& dialog, const std::string& name) {
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.grab().save(QString::fromStdString(ShotFolder() + name + Suffix() + ".png"))) << name;
    dialog.hide();
  };
  RangeDialog range(&Window());
  shoot(range, "range_dialog");
  EraseWarningDialog warning(&Window());
  shoot(warning, "erase_warning");
  AboutDialog about(&Window());
  shoot(about, "about");
  Window().TableDialog().SetTablePath("");
  shoot(Window().TableDialog(), "partition_table_dialog");
}

TEST_F(ScreenshotTest, DuringAndAfterARun) {
  std::filesystem::create_directories(dir_.File("fw"));
  // The same boot fields as in window_run_test.cpp: the magic at 0x20 to 0x23 and version 3 at
  // 0xFE, in a file of exactly one 0x4000 block.
  std::string boot(0x4000, '\x01');
  boot[0x20] = 0x67;
  boot[0x21] = 0x45;
  boot[0x22] = 0x23;
  boot[0x23] = 0x01;
  boot[0xFE] = 3;
  dir_.Write("fw/boot.bin", boot);
  // 30 blocks, placed from offset 0x4000, so they take blocks 1 to 30 and fit the partition of
  // 0x80000 bytes (32 blocks).
  dir_.Write("fw/kernel.bin", std::string(30 * 0x4000, '\x42'));
  dir_.Write("fw/fw.ptt",
             "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
             "[partition#01]\r\npartition_id=0x10\r\npartition_name=kernel\r\npartition_path=kernel.bin\r\n"
             "partition_size=0x80000\r\npartition_offset=0x4000\r\npartition_protected=0\r\n");
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + dir_.File("fw/fw.ptt") + "\r\n");
  HandsetSimProcess sim({"serial", "--geometry", "200,16K,2048,64", "--id", "EC,F1,00,15", "--image",
                         dir_.File("flash.img"), "--bad", "40,150", "--program-us", "3000"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  ASSERT_TRUE(Open({sim.PtyPath()}));
  SerialBox().setChecked(true);
  Choose("rangeList_1023", 1);
  Button("start_1001").click();
  const BlockGridModel& grid = Window().Grid().Model();
  // Grid row 0 is not a block: block n is at row n + 1, so row 12 is block 11, about a third of
  // the way through the kernel. The second condition ends the wait early when the run is over
  // before that row turns green.
  ASSERT_TRUE(WaitFor([&] { return grid.CellColor(12, 0) == QColor(0, 192, 0) || !Window().RunActive(); }, 60000));
  Shoot("main_running");
  ASSERT_TRUE(WaitFor([&] { return !Window().RunActive(); }, 60000));
  Shoot("main_finished");
}

}  // namespace
}  // namespace tarnoset::test
