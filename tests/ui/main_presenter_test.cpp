// The window's rules on a window without a toolkit: what Start checks and in
// which order, the read-back file and its confirmation, the controls during
// and after a run, closing, the keys, the lists and the settings file. How
// the Qt dialog draws them is tested in tests/app.

#include "ui/main_presenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/recording_view.h"
#include "support/small_table.h"
#include "support/temp_dir.h"
#include "ui/fake_window.h"

namespace tarnoset::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const WindowControl kChoices[] = {WindowControl::kStart,    WindowControl::kChoose,   WindowControl::kSerial,
                                  WindowControl::kPortList, WindowControl::kBaudList, WindowControl::kModeList,
                                  WindowControl::kRangeList};

class PresenterTest : public ::testing::Test {
 protected:
  PresenterTest() { home_.Write("FlashChip.ini", "[VERSION]\r\nDATE=2024-01-01\r\nVER=w1\r\n"); }
  ~PresenterTest() override { presenter_.reset(); }

  bool Open(std::vector<std::string> ports = {"/dev/ttyS0"}) {
    presenter_.reset();
    window_ = std::make_unique<FakeWindow>();
    MainPresenterOptions options;
    options.programFolder = home_.path();
    options.programBaseName = "tarnoset-test";
    options.showPortSearch = false;
    options.listPorts = [ports] { return ports; };
    // No USB backend: the USB link runs as on a machine without USB.
    presenter_ = std::make_unique<MainPresenter>(*window_, runView_, options);
    return presenter_->Initialise();
  }
  // A user's choice in a list: the selection, then its handler.
  void Choose(WindowList list, int index) {
    window_->Select(list, index);
    if (list == WindowList::kMode) presenter_->ModeChange();
    if (list == WindowList::kRange) presenter_->RangeChange();
  }
  std::string WriteTable() { return WriteSmallTable(dir_); }
  // Stop, then the end of the run as the window meets it.
  void StopAndWaitForTheEnd() {
    presenter_->Stop();
    window_->PumpUntil([this] { return !presenter_->RunActive(); });
  }
  std::string Settings() const { return home_.Read("tarnoset-test.ini"); }

  TempDir home_;
  TempDir dir_;
  std::unique_ptr<FakeWindow> window_ = std::make_unique<FakeWindow>();
  RecordingView runView_;
  std::unique_ptr<MainPresenter> presenter_;
};

TEST_F(PresenterTest, InitialisationFillsTheListsAndTexts) {
  ASSERT_TRUE(Open({"COM2", "COM10", "", "COM1"}));
  EXPECT_EQ(window_->title, "Tarnoset(中文版)7.03");
  EXPECT_EQ(window_->shown.version, "配置文件：2024-01-01(Vw1)");
  EXPECT_THAT(window_->lists[WindowList::kPort].entries, ElementsAre("COM1", "COM10", "COM2"));
  EXPECT_EQ(window_->Selected(WindowList::kPort), 0);
  EXPECT_THAT(window_->lists[WindowList::kBaud].entries, ElementsAre("115200", "460800", "921600"));
  EXPECT_EQ(window_->Selected(WindowList::kBaud), 2);
  EXPECT_THAT(window_->lists[WindowList::kMode].entries, ElementsAre("代码升级", "读取代码", "擦除"));
  EXPECT_THAT(window_->lists[WindowList::kRange].entries, ElementsAre("代码和文件系统", "代码区域"));
  EXPECT_EQ(window_->shown.rangeLabel, "擦除范围：");
  EXPECT_FALSE(window_->Enabled(WindowControl::kStop));
  EXPECT_EQ(window_->barMaximum, 100);
  EXPECT_EQ(window_->barPosition, 0);
  EXPECT_FALSE(presenter_->DebugMode());
}

TEST_F(PresenterTest, AnUnreadableChipFileRefusesTheWindowAndClosingSavesNothing) {
  home_.Write("FlashChip.ini", "[VERSION]\r\nDATE=2024-01-01\r\n");
  EXPECT_FALSE(Open());
  ASSERT_EQ(window_->messages.size(), 1u);
  EXPECT_EQ(window_->messages[0].text, "读FlashChip.ini错误，请检查该文件是否存在或损坏！");
  EXPECT_EQ(window_->messages[0].caption, "ERROR");
  EXPECT_EQ(window_->messages[0].icon, MessageIcon::kError);
  bool closed = false;
  EXPECT_TRUE(presenter_->Close([&] { closed = true; }));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(home_.Exists("tarnoset-test.ini"));
}

TEST_F(PresenterTest, StartChecksTheTableInOrderAndARefusalChangesNothing) {
  dir_.Write("broken.ptt", "[partition_table_config_start]\r\nnumber_of_partition=1\r\n");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"", "请选择PTT文件！"},
      {dir_.File("none.ptt"), "不能打开PTT文件，请确认该文件是否存在！"},
      {dir_.path(), "不能打开PTT文件，请确认该文件是否存在！"},
      {dir_.File("broken.ptt"), "解析PTT文件错误！"},
  };
  ASSERT_TRUE(Open());
  for (const Case& c : cases) {
    window_->messages.clear();
    presenter_->Texts().pttPath = c.path;
    presenter_->Start();
    ASSERT_EQ(window_->messages.size(), 1u) << c.path;
    EXPECT_EQ(window_->messages[0].text, c.message) << c.path;
    EXPECT_EQ(window_->messages[0].caption, "错误") << c.path;
    EXPECT_EQ(window_->messages[0].icon, MessageIcon::kError) << c.path;
    EXPECT_FALSE(presenter_->RunActive()) << c.path;
    EXPECT_EQ(window_->startCaption, "开始") << c.path;
    for (WindowControl control : kChoices) EXPECT_TRUE(window_->Enabled(control)) << c.path;
    EXPECT_FALSE(window_->Enabled(WindowControl::kStop)) << c.path;
  }
}

TEST_F(PresenterTest, ReadCodeNamesItsFileByRangeBeforeTheRunStarts) {
  const std::string table = WriteTable();
  const std::pair<int, const char*> cases[] = {{0, "upload.ptt"}, {1, "upload_eerom.bin"}};
  for (const auto& [range, file] : cases) {
    home_.Write("tarnoset-test.ini", "[PATH]\r\nPTT=" + table + "\r\n");
    ASSERT_TRUE(Open());
    Choose(WindowList::kMode, 1);
    Choose(WindowList::kRange, range);
    presenter_->Start();
    const std::string path = home_.path() + "upload_nand/" + file;
    ASSERT_EQ(window_->messages.size(), 1u) << file;
    EXPECT_EQ(window_->messages[0].text, "读取代码文件存储为: " + path);
    EXPECT_EQ(window_->messages[0].caption, "Tarnoset");
    EXPECT_EQ(window_->shown.pttPath, path);
    EXPECT_EQ(window_->startCaption, "读FLASH数据");
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() + "upload_nand"));
    ASSERT_TRUE(presenter_->RunActive());
    StopAndWaitForTheEnd();
    // While read code is chosen the user's table is what is saved.
    ASSERT_TRUE(presenter_->Close({}));
    EXPECT_THAT(Settings(), HasSubstr("PTT=" + table + "\r\n")) << file;
  }
}

TEST_F(PresenterTest, ReadCodeWithoutItsFolderStopsAtTheMessageWithTheModesCaption) {
  home_.Write("upload_nand", "a file where the folder belongs");
  ASSERT_TRUE(Open());
  Choose(WindowList::kMode, 1);
  presenter_->Start();
  ASSERT_EQ(window_->messages.size(), 1u);
  EXPECT_EQ(window_->messages[0].text, "创建目录失败！");
  EXPECT_EQ(window_->messages[0].caption, "Error");
  EXPECT_FALSE(presenter_->RunActive());
  EXPECT_EQ(window_->startCaption, "读FLASH数据");
}

// The USB link without a backend searches for the boot ROM until stopped:
// a run whose end the test chooses.
TEST_F(PresenterTest, ARunDisablesTheChoicesAndItsEndRestoresThem) {
  ASSERT_TRUE(Open());
  Choose(WindowList::kMode, 2);
  window_->barPosition = 40;
  presenter_->Start();
  ASSERT_TRUE(presenter_->RunActive());
  EXPECT_EQ(window_->startCaption, "ERASE FLASH");
  EXPECT_EQ(window_->barPosition, 0);
  EXPECT_TRUE(window_->Enabled(WindowControl::kStop));
  for (WindowControl c : kChoices) EXPECT_FALSE(window_->Enabled(c)) << static_cast<int>(c);
  ASSERT_TRUE(runView_.WaitForCall("SetStatusText(Searching DFU device...)", 10s));

  const int focused = window_->startFocused;
  StopAndWaitForTheEnd();
  EXPECT_EQ(window_->runsFinished, 1);
  EXPECT_EQ(window_->startCaption, "开始");
  EXPECT_GT(window_->startFocused, focused);
  EXPECT_FALSE(window_->Enabled(WindowControl::kStop));
  for (WindowControl c : kChoices) EXPECT_TRUE(window_->Enabled(c)) << static_cast<int>(c);
  EXPECT_EQ(window_->shown.status, "");
  EXPECT_TRUE(presenter_->Controller().Outcome().stopped);
  EXPECT_TRUE(window_->messages.empty());
}

TEST_F(PresenterTest, AStopPressedAtOnceAfterStartEndsTheRun) {
  ASSERT_TRUE(Open());
  Choose(WindowList::kMode, 2);
  presenter_->Start();
  StopAndWaitForTheEnd();
  EXPECT_TRUE(presenter_->Controller().Outcome().stopped);
  EXPECT_EQ(window_->startCaption, "开始");
}

TEST_F(PresenterTest, ClosingDuringARunAsksAndOnlyYesStopsItAndSaves) {
  ASSERT_TRUE(Open());
  Choose(WindowList::kMode, 2);
  presenter_->Start();
  ASSERT_TRUE(presenter_->RunActive());
  bool closed = false;
  window_->yesNoAnswers = {false};
  EXPECT_FALSE(presenter_->Close([&] { closed = true; }));
  ASSERT_EQ(window_->questions.size(), 1u);
  EXPECT_EQ(window_->questions[0].text, "操作正在进行，确认要停止并退出?");
  EXPECT_EQ(window_->questions[0].caption, "警告！");
  EXPECT_FALSE(closed);
  EXPECT_TRUE(presenter_->RunActive());
  EXPECT_TRUE(presenter_->Controller().Running());
  EXPECT_FALSE(home_.Exists("tarnoset-test.ini"));

  window_->yesNoAnswers = {true};
  EXPECT_TRUE(presenter_->Close([&] {
    closed = true;
    EXPECT_FALSE(presenter_->Controller().Running()) << "the window closes only once the run has ended";
  }));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(presenter_->RunActive());
  EXPECT_TRUE(presenter_->Controller().Outcome().stopped);
  EXPECT_THAT(Settings(), HasSubstr("WORKMODE=2\r\n"));
}

TEST_F(PresenterTest, EscAndEnterBelongToTheRunWhileItGoesAndCtrlDAndNSwitchDebugMode) {
  ASSERT_TRUE(Open());
  struct Case {
    WindowKey key;
    bool control;
    bool heldDuringARun;
  };
  const Case cases[] = {
      {WindowKey::kEscape, false, true}, {WindowKey::kEnter, false, true},  {WindowKey::kEnter, true, true},
      {WindowKey::kD, false, false},     {WindowKey::kOther, false, false},
  };
  for (const Case& c : cases) EXPECT_FALSE(presenter_->KeyPressed(c.key, c.control)) << "no run";
  Choose(WindowList::kMode, 2);
  presenter_->Start();
  for (const Case& c : cases) {
    EXPECT_EQ(presenter_->KeyPressed(c.key, c.control), c.heldDuringARun) << static_cast<int>(c.key);
  }
  StopAndWaitForTheEnd();
  EXPECT_FALSE(presenter_->KeyPressed(WindowKey::kEscape, false));

  EXPECT_FALSE(presenter_->KeyPressed(WindowKey::kD, false));
  EXPECT_FALSE(presenter_->DebugMode());
  presenter_->KeyPressed(WindowKey::kD, true);
  EXPECT_TRUE(presenter_->DebugMode());
  EXPECT_EQ(window_->title, "Tarnoset(中文版)7.03 (调试模式)");
  presenter_->KeyPressed(WindowKey::kN, true);
  EXPECT_FALSE(presenter_->DebugMode());
  EXPECT_EQ(window_->title, "Tarnoset(中文版)7.03");
}

TEST_F(PresenterTest, ModeChangeRebuildsTheRangeList) {
  struct Case {
    int mode;
    std::string label;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {1, "读取范围：", {"依据分区表", "EEROM", "指定区域"}},
      {2, "擦除范围：", {"文件系统", "指定区域", "代码区域", "代码和文件系统", "EEROM"}},
      {0, "擦除范围：", {"代码和文件系统", "代码区域"}},
  };
  ASSERT_TRUE(Open());
  for (const Case& c : cases) {
    // Not the entry the change selects, and none that opens a dialog.
    Choose(WindowList::kRange, window_->Selected(WindowList::kMode) == 2 ? 2 : 1);
    window_->enabled[WindowControl::kRangeList] = false;
    Choose(WindowList::kMode, c.mode);
    EXPECT_EQ(window_->shown.rangeLabel, c.label) << c.mode;
    EXPECT_EQ(window_->lists[WindowList::kRange].entries, c.ranges) << c.mode;
    EXPECT_EQ(window_->Selected(WindowList::kRange), 0) << c.mode;
    EXPECT_TRUE(window_->Enabled(WindowControl::kRangeList)) << c.mode;
  }
  // A typed mode has no ranges.
  window_->Type(WindowList::kMode, "x");
  presenter_->ModeChange();
  EXPECT_TRUE(window_->lists[WindowList::kRange].entries.empty());
  EXPECT_EQ(window_->Selected(WindowList::kRange), -1);
}

TEST_F(PresenterTest, TheRangeListFollowsTheModeAndItsAreaAndEeromChoicesAsk) {
  ASSERT_TRUE(Open());
  Choose(WindowList::kMode, 1);
  EXPECT_EQ(window_->shown.rangeLabel, "读取范围：");
  EXPECT_THAT(window_->lists[WindowList::kRange].entries, ElementsAre("依据分区表", "EEROM", "指定区域"));
  window_->rangeAnswer = {{0xABC000, 0xABCFFF}};
  Choose(WindowList::kRange, 2);
  EXPECT_EQ(window_->shown.startValue, "0x00ABC000");
  EXPECT_EQ(window_->shown.endValue, "0x00ABCFFF");
  EXPECT_EQ(window_->shown.startLabel, "开始：");

  Choose(WindowList::kMode, 2);
  Choose(WindowList::kRange, 1);
  EXPECT_EQ(window_->rangeAskedWith, (std::pair<uint32_t, uint32_t>{0xABC000, 0xABCFFF}));
  EXPECT_EQ(window_->shown.startValue, "0x00abc000") << "erase shows lower-case digits";
  window_->rangeAnswer.reset();
  Choose(WindowList::kRange, 1);
  EXPECT_EQ(window_->Selected(WindowList::kRange), 0) << "cancel falls back to entry 0";
  EXPECT_EQ(window_->shown.startValue, "");
  EXPECT_EQ(presenter_->RangeStart(), 0xABC000u);

  for (const bool yes : {false, true}) {
    window_->eeromAnswer = yes;
    Choose(WindowList::kRange, 4);
    EXPECT_EQ(window_->Selected(WindowList::kRange), yes ? 4 : 0);
  }
  EXPECT_EQ(window_->eeromWarnings, 2);
}

TEST_F(PresenterTest, SettingsAreSavedAsSixLinesAndComeBackAtTheNextStart) {
  ASSERT_TRUE(Open({"COM1", "COM2"}));
  Choose(WindowList::kPort, 1);
  Choose(WindowList::kBaud, 0);
  Choose(WindowList::kMode, 2);
  window_->eeromAnswer = true;
  Choose(WindowList::kRange, 4);
  presenter_->Texts().pttPath = "/some/table.ptt";
  ASSERT_TRUE(presenter_->Close({}));
  EXPECT_EQ(Settings(), "[PATH]\r\nPTT=/some/table.ptt\r\nCOMPORT=1\r\nWORKMODE=2\r\nBAUDRATE=0\r\nERASE_RANGE=4\r\n");

  ASSERT_TRUE(Open({"COM1", "COM2"}));
  EXPECT_EQ(window_->shown.pttPath, "/some/table.ptt");
  EXPECT_EQ(presenter_->RememberedPttPath(), "/some/table.ptt");
  EXPECT_EQ(window_->Selected(WindowList::kPort), 1);
  EXPECT_EQ(window_->Selected(WindowList::kBaud), 0);
  EXPECT_EQ(window_->Selected(WindowList::kMode), 2);
  EXPECT_EQ(window_->ShownText(WindowList::kRange), "EEROM");
  EXPECT_EQ(window_->eeromWarnings, 0) << "only a user's choice brings the warning";
}

TEST_F(PresenterTest, ChoosingATableSavesOnOkAndRemembersThePathEitherWay) {
  ASSERT_TRUE(Open());
  presenter_->Texts().pttPath = "/old.ptt";
  window_->tableAnswer = "/new.ptt";
  presenter_->SelectPtt();
  EXPECT_EQ(window_->tableDialogOpenedWith, "/old.ptt");
  EXPECT_EQ(window_->shown.pttPath, "/new.ptt");
  EXPECT_THAT(Settings(), HasSubstr("PTT=/new.ptt\r\n"));

  home_.Write("tarnoset-test.ini", "");
  presenter_->Texts().pttPath = "/read/back.ptt";
  window_->tableAnswer.reset();
  presenter_->SelectPtt();
  EXPECT_EQ(presenter_->RememberedPttPath(), "/read/back.ptt");
  EXPECT_EQ(home_.Read("tarnoset-test.ini"), "") << "cancel saves nothing";
}

}  // namespace
}  // namespace tarnoset::test
