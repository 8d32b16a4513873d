// Whole runs driven from the window, as a technician does: handset-sim on a
// pty, its path chosen in the port list, 开始 pressed, the end awaited; the
// flash is then looked at through `handset-sim inspect`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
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

// The USB link of the window goes where the program that made it points it:
// here the emulator's USB/IP server instead of this machine's USB.
TEST_F(WindowRunTest, UsbUpgradeFromTheWindowThroughTheBackendItWasGiven) {
  const std::string table = WriteFirmware(3);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  sim_ = std::make_unique<HandsetSimProcess>(std::vector<std::string>{
      "usbip", "--port", "0", "--geometry", "200,16K,2048,64", "--id", "EC,F1,00,15", "--image", image_});
  ASSERT_TRUE(sim_->Started()) << sim_->Error();
  usbBackend_ = "usbip:" + sim_->PtyPath();
  ASSERT_TRUE(Open());
  SerialBox().setChecked(false);
  Choose("modeList_1022", 0);
  Choose("rangeList_1023", 1);
  Button("start_1001").click();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_EQ(Window().Bar().BarColor(), kGreen);
  EXPECT_EQ(RowColor(1), kProgrammed);
  CloseWindow();
  EXPECT_EQ(DataBlock(1), kernel_.substr(0, kBlockSize));
}

// An area erase whose whole blocks reach block 0 asks first, once the chip
// (and so the block size) is known: 否 erases nothing, 是 erases the block.
TEST_F(WindowRunTest, AnAreaEraseThatReachesBlockZeroAsksFirst) {
  const std::string table = WriteFirmware(1);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(PowerOn());
  ASSERT_TRUE(OpenOnSim(0, 1));
  Button("start_1001").click();
  ASSERT_TRUE(WaitForEnd());
  ASSERT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  CloseWindow();

  for (const char* answer : {"noButton", "yesButton"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(PowerOn());
    ASSERT_TRUE(OpenOnSim(2, 0));
    ModalDriver modals;
    modals.Expect([](QWidget* modal) {
      modal->findChild<QLineEdit*>(QStringLiteral("startEdit"))->setText(QStringLiteral("1"));
      modal->findChild<QLineEdit*>(QStringLiteral("endEdit"))->setText(QStringLiteral("2"));
      ModalDriver::Click(modal, "okButton");
    });
    Choose("rangeList_1023", 1);  // 指定区域
    QString question;
    QString caption;
    modals.Expect([&](QWidget* box) {
      question = qobject_cast<QMessageBox*>(box)->text();
      caption = box->windowTitle();
      ModalDriver::Click(box, answer);
    });
    Button("start_1001").click();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(modals.AllHandled());
    EXPECT_EQ(caption, QStringLiteral("警告！"));
    EXPECT_TRUE(question.contains(QStringLiteral("covers whole blocks 0..0"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("block 0 (the boot image)"))) << question.toStdString();
    if (std::string(answer) == "noButton") {
      EXPECT_EQ(Window().Controller().Outcome().result, 13003) << Window().Controller().Outcome().message;
      EXPECT_TRUE(HoldsData(0)) << "a 否 erased block 0";
    } else {
      EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
      EXPECT_FALSE(HoldsData(0));
    }
    CloseWindow();
  }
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

// While an upgrade goes, Esc and Enter do nothing, and 否 to the question of
// 退出 and the close box lets it go on to the end; once it has ended, Esc
// closes the window at once again.
TEST_F(WindowRunTest, AnUpgradeGoesOnThroughEscEnterAndNoToClosing) {
  const std::string table = WriteFirmware(8);
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(PowerOn({"--program-us", "4000"}));
  ASSERT_TRUE(OpenOnSim(0, 1));
  Button("start_1001").click();
  ASSERT_TRUE(WaitFor([this] { return RowColor(1) == kProgrammed || !Window().RunActive(); }, kRunLimitMs));
  ASSERT_TRUE(Window().RunActive()) << "the run ended before the keys";
  ModalDriver modals;
  QTest::keyClick(&Window(), Qt::Key_Escape);
  QTest::keyClick(&Window(), Qt::Key_Return);
  EXPECT_TRUE(Window().isVisible());
  modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "noButton"); });
  Button("exit_1").click();
  modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "noButton"); });
  Window().close();
  EXPECT_TRUE(modals.AllHandled());
  EXPECT_TRUE(Window().isVisible());
  EXPECT_NE(RowColor(8), kProgrammed) << "the run ended before the questions";
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Window().Controller().Outcome().result, 0) << Window().Controller().Outcome().message;
  EXPECT_FALSE(Window().Controller().Outcome().stopped);
  EXPECT_EQ(Window().Bar().BarColor(), kGreen);
  EXPECT_EQ(RowColor(0), kProgrammed);
  EXPECT_EQ(SettingsText(), "[PATH]\r\nPTT=" + table + "\r\n") << "closing was answered 否: nothing saved";

  QTest::keyClick(&Window(), Qt::Key_Escape);
  EXPECT_FALSE(Window().isVisible());
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("WORKMODE=0\r\n"));
  EXPECT_EQ(modals.Seen().size(), 2u) << "Esc after the run asked";
  EXPECT_TRUE(HoldsData(0));
  EXPECT_TRUE(DataBlock(8).substr(0, kBlockSize - 0x100) == kernel_.substr(7 * kBlockSize))
      << "the last kernel block differs";
}

// 是 stops the upgrade as Stop does and closes the window once the run has
// ended: before the boot step block 0 stays as it was; once block 0 is
// erased its boot image is written first, so the handset is never left
// without one.
TEST_F(WindowRunTest, YesToClosingStopsTheUpgradeSafelyThenCloses) {
  struct Case {
    const char* name;
    std::function<bool()> moment;
    bool block0Written;
  };
  const Case cases[] = {
      {"during the download", [this] { return RowColor(1) == kProgrammed; }, false},
      {"while block 0 is written", [this] { return Window().Grid().Model().CellText(1, 2) == QStringLiteral("G"); },
       true},
  };
  for (const Case& c : cases) {
    sim_.reset();
    std::filesystem::remove(image_);
    const std::string table = WriteFirmware(3);
    dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
    // Pages take a tenth of a second: block 0 is written for most of a second.
    ASSERT_TRUE(PowerOn({"--program-us", "100000"})) << c.name;
    ASSERT_TRUE(OpenOnSim(0, 1)) << c.name;
    Button("start_1001").click();
    ASSERT_TRUE(WaitFor([&] { return c.moment() || !Window().RunActive(); }, kRunLimitMs)) << c.name;
    ASSERT_TRUE(Window().RunActive()) << c.name << ": the run ended first";
    ASSERT_NE(RowColor(0), kProgrammed) << c.name << ": block 0 was written before the question";
    ModalDriver modals;
    modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "yesButton"); });
    Button("exit_1").click();
    ASSERT_TRUE(WaitFor([this] { return !Window().isVisible(); }, kRunLimitMs)) << c.name << ": still open";
    EXPECT_FALSE(Window().Controller().Running()) << c.name << ": closed before the run ended";
    const RunOutcome& outcome = Window().Controller().Outcome();
    EXPECT_TRUE(outcome.stopped) << c.name;
    EXPECT_TRUE(outcome.message.empty()) << c.name << ": " << outcome.message;
    EXPECT_THAT(SettingsText(), ::testing::HasSubstr("WORKMODE=0\r\n")) << c.name;
    EXPECT_EQ(RowColor(3) == kProgrammed, c.block0Written) << c.name << ": the download went on";
    EXPECT_EQ(RowColor(0) == kProgrammed, c.block0Written) << c.name;
    EXPECT_EQ(HoldsData(0), c.block0Written) << c.name;
    if (c.block0Written) {
      EXPECT_EQ(DataBlock(0).substr(0x20, 4), "\x67\x45\x23\x01") << c.name;
    }
    CloseWindow();
  }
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
