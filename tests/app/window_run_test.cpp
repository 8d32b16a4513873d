// Whole runs driven from the window, as a technician does: handset-sim on a
// pty, its path chosen in the port list, 开始 pressed, the end awaited; the
// flash is then looked at through `handset-sim inspect`.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/block_grid_widget.h"
#include "app/color_progress_bar.h"
#include "app/window_fixture.h"
#include "common/program_folder.h"
#include "support/handset_sim_process.h"

namespace tarnoset::test {
namespace {

constexpr uint32_t kBlockSize = 0x4000;
constexpr int kRunLimitMs = 90000;
const QColor kGreen(11, 212, 11);
const QColor kProgrammed(0, 192, 0);

class WindowRunTest : public WindowTest {
 protected:
  WindowRunTest() { image_ = dir_.File("flash.img"); }

  // boot.bin (one block, version 3 with the magic) and a kernel of
  // `kernelBlocks` blocks at block 1, listed in fw/fw.ptt.
  std::string WriteFirmware(uint32_t kernelBlocks) {
    std::filesystem::create_directories(dir_.File("fw"));
    std::string boot(kBlockSize, '\0');
    for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<char>(i * 7 + 1);
    boot[0x20] = 0x67;
    boot[0x21] = 0x45;
    boot[0x22] = 0x23;
    boot[0x23] = 0x01;
    boot[0xFE] = 3;
    dir_.Write("fw/boot.bin", boot);
    kernel_.assign(kernelBlocks * kBlockSize - 0x100, '\0');
    for (size_t i = 0; i < kernel_.size(); ++i) kernel_[i] = static_cast<char>((i * 13) ^ (i >> 9));
    dir_.Write("fw/kernel.bin", kernel_);
    dir_.Write("fw/fw.ptt",
               "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
               "[partition#01]\r\npartition_id=0x10\r\npartition_name=kernel\r\n"
               "partition_path=kernel.bin\r\npartition_size=" +
                   Hex((kernelBlocks + 4) * kBlockSize) + "\r\npartition_offset=0x4000\r\npartition_protected=0\r\n");
    return dir_.File("fw/fw.ptt");
  }
  static std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", v);
    return text;
  }

  // A new emulated handset on the same flash (switching the handset on).
  bool PowerOn(const std::vector<std::string>& extra = {}) {
    sim_.reset();
    std::vector<std::string> args = {"serial",  "--geometry", "200,16K,2048,64", "--id",  "EC,F1,00,15",
                                     "--image", image_,       "--bad",           "40,150"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<HandsetSimProcess>(args);
    EXPECT_TRUE(sim_->Started()) << sim_->Error();
    return sim_->Started();
  }

  // The window on the emulator's port, serial link checked, `mode` chosen.
  bool OpenOnSim(int mode, int range) {
    if (!Open({sim_->PtyPath()})) return false;
    SerialBox().setChecked(true);
    Choose("modeList_1022", mode);
    Choose("rangeList_1023", range);
    EXPECT_EQ(List("portList_1000").ShownText().toStdString(), sim_->PtyPath());
    return true;
  }

  bool WaitForEnd() {
    const bool ended = WaitFor([this] { return !Window().RunActive(); }, kRunLimitMs);
    EXPECT_TRUE(ended) << "the run did not end; status: " << LabelText("status_1003").toStdString();
    return ended;
  }

  // The emulator writes its image as it ends: it is switched off first.
  nlohmann::json Inspect() const {
    if (sim_) sim_->Stop();
    const CommandResult r = RunHandsetSim({"inspect", "--image", image_, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::string DataBlock(uint32_t block) const {
    if (sim_) sim_->Stop();
    const std::string out = dir_.File("block.bin");
    const CommandResult r =
        RunHandsetSim({"inspect", "--image", image_, "--data-block", std::to_string(block), "--out", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_.Read("block.bin");
  }
  // Blocks written by a run (the factory bad blocks carry their marks).
  std::vector<uint32_t> WrittenBlocks() const {
    std::vector<uint32_t> blocks;
    const nlohmann::json flash = Inspect();
    for (const auto& b : flash["blocks_with_data"]) {
      const auto block = b.get<uint32_t>();
      if (block != 40 && block != 150) blocks.push_back(block);
    }
    return blocks;
  }
  bool HoldsData(uint32_t block) const {
    for (uint32_t b : WrittenBlocks()) {
      if (b == block) return true;
    }
    return false;
  }
  QColor RowColor(int block) const { return window_->Grid().Model().CellColor(block + 1, 0); }

  std::string image_;
  std::string kernel_;
  std::unique_ptr<HandsetSimProcess> sim_;
};

TEST_F(WindowRunTest, UpgradeThenReadBackThenEraseFromTheWindow) {
  const std::string table = WriteFirmware(3);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(PowerOn());
  ASSERT_TRUE(OpenOnSim(0, 1));  // code upgrade of the code area
  Button("start_1001").click();
  ASSERT_TRUE(Window().RunActive());
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("代码升级"));
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_EQ(Window().Bar().BarColor(), kGreen);
  EXPECT_EQ(Window().Bar().Position(), 100);
  const BlockGridModel& grid = Window().Grid().Model();
  EXPECT_EQ(grid.Rows(), 201);
  EXPECT_EQ(grid.CellText(200, 1), QStringLiteral("0x0031C000"));
  for (int block : {0, 1, 2, 3}) EXPECT_EQ(RowColor(block), kProgrammed) << block;
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("开始"));
  EXPECT_TRUE(Button("start_1001").isEnabled());
  EXPECT_FALSE(Button("stop_1002").isEnabled());
  EXPECT_TRUE(HoldsData(0));
  EXPECT_EQ(DataBlock(1), kernel_.substr(0, kBlockSize));
  EXPECT_EQ(DataBlock(3).substr(0, kBlockSize - 0x100), kernel_.substr(2 * kBlockSize));
  CloseWindow();

  // Read back by the table found in block 0.
  ASSERT_TRUE(PowerOn());
  ASSERT_TRUE(OpenOnSim(1, 0));
  ModalDriver modals;
  QString confirm;
  modals.Expect([&](QWidget* box) {
    confirm = qobject_cast<QMessageBox*>(box)->text();
    ModalDriver::AcceptBox(box);
  });
  Button("start_1001").click();
  EXPECT_EQ(confirm.toStdString(), "读取代码文件存储为: " + home_ + "upload_nand/upload.ptt");
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_EQ(Window().Bar().BarColor(), kGreen);
  EXPECT_TRUE(std::filesystem::exists(home_ + "upload_nand/upload.ptt"));
  EXPECT_EQ(RowColor(1), QColor(192, 192, 0));
  EXPECT_EQ(LabelText("pttPath_1008").toStdString(), home_ + "upload_nand/upload.ptt");
  CloseWindow();

  // Erase the code area again.
  ASSERT_TRUE(PowerOn());
  ASSERT_TRUE(OpenOnSim(2, 2));
  Button("start_1001").click();
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("ERASE FLASH"));
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_EQ(RowColor(1), QColor(255, 128, 255));
  EXPECT_FALSE(HoldsData(0));
  EXPECT_FALSE(HoldsData(1));
}

TEST_F(WindowRunTest, StopDuringTheDownloadLeavesBlockZeroUntouched) {
  const std::string table = WriteFirmware(40);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(PowerOn({"--program-us", "4000"}));
  ASSERT_TRUE(OpenOnSim(0, 1));
  Button("start_1001").click();
  // Stop once the first partition block is programmed.
  ASSERT_TRUE(WaitFor([this] { return RowColor(1) == kProgrammed || !Window().RunActive(); }, kRunLimitMs));
  ASSERT_TRUE(Window().RunActive()) << "the run ended before Stop";
  Button("stop_1002").click();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(Window().Controller().Outcome().stopped);
  EXPECT_NE(Window().Bar().BarColor(), QColor(255, 0, 0));
  EXPECT_TRUE(Window().Controller().Outcome().message.empty());
  EXPECT_NE(RowColor(40 - 1), kProgrammed);  // the download did not go on
  EXPECT_FALSE(HoldsData(0)) << "block 0 is written last, so a stopped upgrade leaves it erased";
  EXPECT_TRUE(Button("start_1001").isEnabled());
}

// A mode typed into the list: checked as a code upgrade, then the run
// identifies the chip and ends as a success without touching the flash.
TEST_F(WindowRunTest, TypedModeConnectsAndEndsWithoutAnOperation) {
  const std::string table = WriteFirmware(2);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(PowerOn());
  ASSERT_TRUE(OpenOnSim(0, 0));
  List("modeList_1022").lineEdit()->setText(QStringLiteral("升级"));
  emit List("modeList_1022").lineEdit()->textEdited(QStringLiteral("升级"));
  ASSERT_EQ(List("modeList_1022").SelectedIndex(), -1);
  Button("start_1001").click();
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("代码升级"));
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_EQ(Window().Grid().Model().Rows(), 201);
  EXPECT_TRUE(WrittenBlocks().empty());
}

}  // namespace
}  // namespace tarnoset::test
