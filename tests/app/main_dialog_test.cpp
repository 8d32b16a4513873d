// The main window on the offscreen platform: the presenter's rules as the
// widgets draw them (the lists and their dialogs, the enabling, the keys,
// closing and the settings, the boxes of Start). The rules alone are tested
// in tests/ui; runs that reach a handset are in window_run_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/block_grid_widget.h"
#include "app/color_progress_bar.h"
#include "app/partition_table_dialog.h"
#include "app/range_dialog.h"
#include "app/small_dialogs.h"
#include "app/window_fixture.h"
#include "common/program_folder.h"

namespace tarnoset::test {
namespace {

using ::testing::ElementsAre;

// Reads the entries in list order, so that a test can compare content, order and count at once.
QStringList Entries(const DropList& list) {
  QStringList entries;
  for (int i = 0; i < list.count(); ++i) entries << list.itemText(i);
  return entries;
}

// A message box's text is recorded, then OK pressed.
ModalDriver::Action AcceptBoxSaying(QString* text, QString* title = nullptr) {
  // The pointers are copied into the action, which runs later, so the strings they point to must
  // live until the dialog has been handled. A failed ASSERT in here leaves the action, not the
  // test that queued it.
  return [text, title](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    if (text) *text = box->text();
    if (title) *title = box->windowTitle();
    ModalDriver::AcceptBox(box);
  };
}

// The ports are given in reverse order to show that the list sorts them. The version line joins
// DATE and VER of the fixture's FlashChip.ini: 2024-01-01 and w1 become "2024-01-01(Vw1)".
TEST_F(WindowTest, InitialisationSetsEveryListAndField) {
  ASSERT_TRUE(Open({"/dev/ttyS1", "/dev/ttyS0"}));
  EXPECT_EQ(Window().windowTitle(), QStringLiteral("Tarnoset(中文版)7.03"));
  EXPECT_EQ(LabelText("version_1031"), QStringLiteral("配置文件：2024-01-01(Vw1)"));
  EXPECT_EQ(Entries(List("baudList_1021")), (QStringList{"115200", "460800", "921600"}));
  EXPECT_EQ(List("baudList_1021").SelectedIndex(), 2);
  EXPECT_EQ(Entries(List("modeList_1022")), (QStringList{"代码升级", "读取代码", "擦除"}));
  EXPECT_EQ(List("modeList_1022").SelectedIndex(), 0);
  // These two ranges belong to mode 0. The range list is filled anew for each mode, so an index in
  // it means nothing without the mode.
  EXPECT_EQ(Entries(List("rangeList_1023")), (QStringList{"代码和文件系统", "代码区域"}));
  EXPECT_EQ(LabelText("rangeLabel_1039"), QStringLiteral("擦除范围："));
  EXPECT_EQ(Entries(List("portList_1000")), (QStringList{"/dev/ttyS0", "/dev/ttyS1"}));
  EXPECT_EQ(List("portList_1000").SelectedIndex(), 0);
  EXPECT_FALSE(SerialBox().isChecked());
  EXPECT_FALSE(Button("stop_1002").isEnabled());
  EXPECT_TRUE(Button("start_1001").isEnabled());
  // The fields start empty: no template text is ever seen.
  for (const char* name : {"status_1003", "pttPath_1008", "chip_1010", "elapsed_1012", "startLabel_1064",
                           "startValue_1066", "endLabel_1065", "endValue_1067"}) {
    EXPECT_EQ(LabelText(name), QString()) << name;
  }
  EXPECT_EQ(Window().Bar().Position(), 0);
  EXPECT_EQ(Window().Bar().Maximum(), 100);
  EXPECT_EQ(Window().Grid().Model().Rows(), 0);
  EXPECT_FALSE(Window().DebugMode());
  EXPECT_FALSE(Window().findChild<QLabel*>(QStringLiteral("portNumberLabel"))->isVisible());
}

TEST_F(WindowTest, EveryControlHasAnObjectAndAnAccessibleName) {
  ASSERT_TRUE(Open());
  int named = 0;
  // Direct children only: the inner parts of a compound control, such as a list's line edit, are
  // not asked for names of their own.
  for (QWidget* child : Window().findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // A child that is a window of its own, such as a dialog, is not a control of this window.
    if (child->isWindow()) continue;
    EXPECT_FALSE(child->objectName().isEmpty()) << child->metaObject()->className();
    EXPECT_FALSE(child->accessibleName().isEmpty()) << child->objectName().toStdString();
    ++named;
  }
  // Guards against a loop that passes because it found hardly any children.
  EXPECT_GE(named, 30);
  EXPECT_EQ(Button("start_1001").accessibleName(), QStringLiteral("Start (1001)"));
}

TEST_F(WindowTest, PortSearchCountsToSixteenBeforeThePortsAreListed) {
  int counted = 0;
  // Starts as true, so the test fails if the action below never runs.
  bool listedBefore = true;
  ModalDriver modals;
  // The wait dialog closes itself; the driver only looks at it.
  modals.Expect([&](QWidget* modal) {
    auto* search = qobject_cast<PortSearchDialog*>(modal);
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(search->windowTitle().isEmpty());
    // The dialog can appear while Open is still at work, so window_ is tested before List looks
    // into the window.
    listedBefore = window_ && List("portList_1000").count() > 0;
    // The number is read when the dialog finishes, since this action returns while the dialog is
    // still counting. `counted` is captured by reference and has to outlive the dialog.
    QObject::connect(search, &QDialog::finished, [&counted, search](int r) {
      counted = search->LastNumber();
      EXPECT_EQ(r, QDialog::Accepted);
    });
  });
  // The second argument turns the port search on; the other tests leave it out and meet no wait
  // dialog.
  ASSERT_TRUE(Open({"/dev/ttyS0"}, true));
  EXPECT_EQ(counted, 16);
  EXPECT_FALSE(listedBefore);
  EXPECT_EQ(List("portList_1000").count(), 1);
}

TEST_F(WindowTest, UnreadableFlashChipIniEndsTheWindowWithoutSaving) {
  // Empty content stands for a missing file. The last case has both keys, but VER sits under
  // [EC,F1], so it must not count as the VER of [VERSION].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", ""},
      {"no DATE", "[VERSION]\r\nVER=1\r\n"},
      {"no VER", "[VERSION]\r\nDATE=2024-01-01\r\n"},
      {"VER only in another section", "[VERSION]\r\nDATE=2024-01-01\r\n[EC,F1]\r\nVER=1\r\n"},
  };
  for (const auto& [name, content] : cases) {
    // Removes the file of the pass before, so that the "missing" case really has none.
    std::filesystem::remove(home_ + "FlashChip.ini");
    if (!content.empty()) dir_.Write("home/FlashChip.ini", content);
    QString text;
    QString title;
    {
      // The inner block ends the driver before the texts are compared; its destructor reports a
      // box that never opened.
      ModalDriver modals;
      modals.Expect(AcceptBoxSaying(&text, &title));
      EXPECT_FALSE(Open()) << name;
    }
    EXPECT_EQ(text, QStringLiteral("读FlashChip.ini错误，请检查该文件是否存在或损坏！")) << name;
    EXPECT_EQ(title, QStringLiteral("ERROR")) << name;
    // Even an explicit close of the failed window must not write settings, as its lists were never
    // properly set up and would replace good values.
    window_->done(QDialog::Rejected);
    CloseWindow();
    EXPECT_FALSE(std::filesystem::exists(SettingsPath())) << name;
  }
}

TEST_F(WindowTest, PortListIsSortedAsTextWithTheFirstSelected) {
  ASSERT_TRUE(Open({"COM2", "COM10", "COM1"}));
  // Compared character by character, "COM10" comes before "COM2" because '1' is less than '2'. A
  // numeric sort would put it last.
  EXPECT_EQ(Entries(List("portList_1000")), (QStringList{"COM1", "COM10", "COM2"}));
  EXPECT_EQ(List("portList_1000").ShownText(), QStringLiteral("COM1"));
  CloseWindow();
  ASSERT_TRUE(Open({}));
  EXPECT_EQ(List("portList_1000").count(), 0);
  // With no ports there is nothing to select, so the index is -1 and not 0.
  EXPECT_EQ(List("portList_1000").SelectedIndex(), -1);
}

// In erase mode entry 4 is EEROM and entry 0 the file system. Answering no moves the selection to
// 0, and the second pass chooses 4 again and answers yes, which keeps it.
TEST_F(WindowTest, EeromEraseAsksFirstAndNoFallsBackToTheFileSystem) {
  ASSERT_TRUE(Open());
  Choose("modeList_1022", 2);
  struct Case {
    const char* button;
    int range;
    QString shown;
  };
  for (const Case& c : {Case{"noButton", 0, "文件系统"}, Case{"yesButton", 4, "EEROM"}}) {
    QString title;
    QString note;
    // A driver for each pass, so a question missing in one pass is reported in that pass.
    ModalDriver modals;
    modals.Expect([&](QWidget* modal) {
      ASSERT_NE(qobject_cast<EraseWarningDialog*>(modal), nullptr);
      title = modal->windowTitle();
      note = modal->findChild<QLabel*>(QStringLiteral("note"))->text();
      ModalDriver::Click(modal, c.button);
    });
    Choose("rangeList_1023", 4);
    EXPECT_EQ(title, QStringLiteral("警告！"));
    EXPECT_TRUE(note.contains(QStringLiteral("射频校准参数、IMEI号码等！")));
    EXPECT_EQ(List("rangeList_1023").SelectedIndex(), c.range) << c.button;
    EXPECT_EQ(List("rangeList_1023").ShownText(), c.shown) << c.button;
  }
}

// The specified area is entry 2 in read mode but entry 1 in erase mode. Both passes type the same
// digits in mixed case without a prefix; the labels pad them to eight digits, in capitals for read
// and small letters for erase, while the stored numbers are the same.
TEST_F(WindowTest, SpecifiedAreaShowsTheRangeInEachModesDigits) {
  ASSERT_TRUE(Open());
  struct Case {
    int mode;
    int range;
    QString start;
    QString end;
  };
  for (const Case& c : {Case{1, 2, "0x00ABC000", "0x00ABCFFF"}, Case{2, 1, "0x00abc000", "0x00abcfff"}}) {
    Choose("modeList_1022", c.mode);
    ModalDriver modals;
    modals.Expect([](QWidget* modal) {
      modal->findChild<QLineEdit*>(QStringLiteral("startEdit"))->setText(QStringLiteral("abc000"));
      modal->findChild<QLineEdit*>(QStringLiteral("endEdit"))->setText(QStringLiteral("ABCFFF"));
      ModalDriver::Click(modal, "okButton");
    });
    // The range dialog opens and closes inside this call, so the labels can be checked right after
    // it.
    Choose("rangeList_1023", c.range);
    EXPECT_EQ(LabelText("startLabel_1064"), QStringLiteral("开始："));
    EXPECT_EQ(LabelText("endLabel_1065"), QStringLiteral("结束："));
    EXPECT_EQ(LabelText("startValue_1066"), c.start);
    EXPECT_EQ(LabelText("endValue_1067"), c.end);
    EXPECT_EQ(Window().RangeStart(), 0xABC000u);
    EXPECT_EQ(Window().RangeEnd(), 0xABCFFFu);
  }
  // Cancel: back to entry 0, the labels emptied, the stored range kept.
  ModalDriver modals;
  // The mode is still erase and entry 1 is still selected from the last pass. Choosing it again
  // must open the dialog once more, or a user could not change the range.
  modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "cancelButton"); });
  Choose("rangeList_1023", 1);
  EXPECT_EQ(List("rangeList_1023").SelectedIndex(), 0);
  EXPECT_EQ(LabelText("startValue_1066"), QString());
  EXPECT_EQ(Window().RangeStart(), 0xABC000u);
}

TEST_F(WindowTest, CtrlDAndCtrlNSwitchDebugModeAndTheTitle) {
  ASSERT_TRUE(Open());
  // The key goes to a list that has the focus and takes typed text, so this also shows that the
  // shortcut reaches the window and is not swallowed by the list.
  QWidget* focus = &List("modeList_1022");
  focus->setFocus();
  QTest::keyClick(focus, Qt::Key_D, Qt::ControlModifier);
  EXPECT_TRUE(Window().DebugMode());
  EXPECT_EQ(Window().windowTitle(), QStringLiteral("Tarnoset(中文版)7.03 (调试模式)"));
  QTest::keyClick(&Window(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_FALSE(Window().DebugMode());
  EXPECT_EQ(Window().windowTitle(), QStringLiteral("Tarnoset(中文版)7.03"));
  // Without Ctrl the letters are only letters.
  QTest::keyClick(&Window(), Qt::Key_D);
  EXPECT_FALSE(Window().DebugMode());
}

// Each case makes the same choices, closes in its own way and compares the whole file, so a way
// out that skips the save or writes different fields shows up by name.
TEST_F(WindowTest, EveryWayOfClosingSavesTheSettings) {
  struct Case {
    const char* name;
    std::function<void(WindowTest&)> close;
  };
  const std::vector<Case> cases = {
      {"Enter in a list", [](WindowTest& t) { QTest::keyClick(t.List("baudList_1021").lineEdit(), Qt::Key_Return); }},
      {"Esc in a list", [](WindowTest& t) { QTest::keyClick(t.List("modeList_1022").lineEdit(), Qt::Key_Escape); }},
      {"Esc", [](WindowTest& t) { QTest::keyClick(&t.Window(), Qt::Key_Escape); }},
      {"退出", [](WindowTest& t) { t.Button("exit_1").click(); }},
      {"close box", [](WindowTest& t) { t.Window().close(); }},
  };
  for (const Case& c : cases) {
    // Without this the file saved by the pass before would satisfy the check.
    std::filesystem::remove(SettingsPath());
    ASSERT_TRUE(Open({"COM1", "COM2"})) << c.name;
    Choose("portList_1000", 1);
    Choose("baudList_1021", 0);
    // The mode is chosen before the range, because entry 3 exists only in a range list long enough
    // for it; mode 0 has just two entries.
    Choose("modeList_1022", 2);
    Choose("rangeList_1023", 3);
    List("baudList_1021").setFocus();
    c.close(*this);
    EXPECT_FALSE(Window().isVisible()) << c.name;
    // The values are the list indexes chosen above, not their texts: port 1, mode 2, baud rate 0,
    // range 3. No table was chosen, so PTT is written with nothing after it.
    EXPECT_EQ(SettingsText(), "[PATH]\r\nPTT=\r\nCOMPORT=1\r\nWORKMODE=2\r\nBAUDRATE=0\r\nERASE_RANGE=3\r\n") << c.name;
    CloseWindow();
  }
}

TEST_F(WindowTest, SavedSettingsComeBackAtTheNextStart) {
  // Written before Open, which reads the settings. The spaces around the path are there to be
  // trimmed, as the label and the remembered path show.
  dir_.Write("home/" + ProgramBaseName() + ".ini",
             "[PATH]\r\nPTT=  /some/table.ptt  \r\nCOMPORT=1\r\nWORKMODE=2\r\nBAUDRATE=1\r\nERASE_RANGE=4\r\n");
  ASSERT_TRUE(Open({"COM1", "COM2"}));  // no warning box: only a user's choice brings it
  EXPECT_EQ(LabelText("pttPath_1008"), QStringLiteral("/some/table.ptt"));
  EXPECT_EQ(List("portList_1000").SelectedIndex(), 1);
  EXPECT_EQ(List("modeList_1022").SelectedIndex(), 2);
  EXPECT_EQ(List("baudList_1021").SelectedIndex(), 1);
  // Range 4 means EEROM only because the saved mode is 2, so the mode has to be restored before
  // the range.
  EXPECT_EQ(List("rangeList_1023").ShownText(), QStringLiteral("EEROM"));
  EXPECT_EQ(Window().RememberedPttPath(), "/some/table.ptt");
}

// The USB link of this build ends as a USB run without a handset: it looks
// for the boot ROM until Stop is pressed, then ends without an error text.
TEST_F(WindowTest, TypedModeRunsAsACodeUpgradeAndStopEndsTheUsbSearch) {
  ASSERT_TRUE(Open({"COM1"}));
  // Sets the path directly, which spares the test the table dialog.
  Window().Fields().pttPath = WriteTable();
  DropList& mode = List("modeList_1022");
  mode.setFocus();
  QTest::keyClicks(mode.lineEdit(), QStringLiteral("x"));
  // The typed "x" matches no entry, so nothing is selected. Start treats -1 like entry 0, and the
  // button then shows the code upgrade caption.
  EXPECT_EQ(mode.SelectedIndex(), -1);
  Button("start_1001").click();
  ASSERT_TRUE(Window().RunActive());
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("代码升级"));
  // What could change the run's settings is locked while it goes; stop and exit stay usable.
  for (const char* name : {"start_1001", "choose_1007", "serial_1074"}) {
    EXPECT_FALSE(Button(name).isEnabled()) << name;
  }
  for (const char* name : {"portList_1000", "baudList_1021", "modeList_1022", "rangeList_1023"}) {
    EXPECT_FALSE(List(name).isEnabled()) << name;
  }
  EXPECT_TRUE(Button("stop_1002").isEnabled());
  EXPECT_TRUE(Button("exit_1").isEnabled());
  // Waits until the worker is known to be searching, so that Stop interrupts the search and not
  // the run's start.
  ASSERT_TRUE(WaitFor([&] { return LabelText("status_1003") == QStringLiteral("Searching DFU device..."); }, 10000));
  Button("stop_1002").click();
  // The run ends on its own thread and the window learns of it through events, so the test has to
  // dispatch them until then.
  ASSERT_TRUE(WaitFor([&] { return !Window().RunActive(); }, 10000)) << "the run did not end after Stop";
  // A stop by the user is not an error: the status is emptied, the bar returns to 0 and the
  // controls are as before Start.
  EXPECT_EQ(LabelText("status_1003"), QString());
  EXPECT_EQ(Window().Bar().Position(), 0);
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("开始"));
  EXPECT_TRUE(Button("start_1001").isEnabled());
  EXPECT_FALSE(Button("stop_1002").isEnabled());
  EXPECT_TRUE(List("rangeList_1023").isEnabled());
  EXPECT_TRUE(Window().Controller().Outcome().stopped);
}

// A run the window cannot see the end of (the USB search without a handset)
// stands for any run: while it goes, Esc and Enter do nothing, whatever has
// the focus.
TEST_F(WindowTest, EscAndEnterDoNothingDuringARun) {
  ASSERT_TRUE(Open());
  Choose("modeList_1022", 2);
  Button("start_1001").click();
  ASSERT_TRUE(Window().RunActive());
  struct Case {
    const char* name;
    Qt::Key key;
    const char* focus;  // nullptr: the window itself
  };
  // Buttons are tried as well as the window because a focused button could take Enter as a press,
  // and on the exit button that would start closing.
  const Case cases[] = {
      {"Esc", Qt::Key_Escape, nullptr},
      {"Esc on 停止", Qt::Key_Escape, "stop_1002"},
      {"Enter", Qt::Key_Return, nullptr},
      {"Enter on 退出", Qt::Key_Return, "exit_1"},
      {"keypad Enter on 停止", Qt::Key_Enter, "stop_1002"},
  };
  ModalDriver modals;  // a box here would be a fault: the driver fails the test
  for (const Case& c : cases) {
    // The cast gives both branches of the conditional one type, as a pointer to the button and one
    // to the window do not convert to each other.
    QWidget* target = c.focus ? static_cast<QWidget*>(&Button(c.focus)) : &Window();
    target->setFocus();
    QTest::keyClick(target, c.key);
    // Lets a close or stop that was only posted take effect before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Window().isVisible()) << c.name;
    EXPECT_TRUE(Window().RunActive()) << c.name;
    EXPECT_TRUE(Window().Controller().Running()) << c.name;
  }
  EXPECT_TRUE(modals.Seen().empty());
  // Closing saves the settings, so a missing file is further proof that no key closed the window.
  EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

// 退出 and the close box ask first during a run: 否 keeps it going, 是
// stops it and closes the window once it has ended.
TEST_F(WindowTest, ClosingDuringARunAsksFirst) {
  struct Case {
    const char* name;
    std::function<void(WindowTest&)> close;
  };
  const std::vector<Case> cases = {
      {"退出", [](WindowTest& t) { t.Button("exit_1").click(); }},
      {"close box", [](WindowTest& t) { t.Window().close(); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(SettingsPath());
    ASSERT_TRUE(Open()) << c.name;
    Choose("modeList_1022", 2);
    Button("start_1001").click();
    ASSERT_TRUE(Window().RunActive()) << c.name;

    // One driver serves the three questions; each Expect is queued just before the close that
    // brings its question.
    ModalDriver modals;
    QString text;
    QString title;
    QStringList buttons;
    QString escapeButton;
    modals.Expect([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      text = box->text();
      title = box->windowTitle();
      // Collected while the box is open, since the box and its buttons may be gone once it is
      // answered.
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      if (box->escapeButton()) escapeButton = box->escapeButton()->text();
      // Esc, as a hurried user answers: the safe answer.
      QTest::keyClick(box, Qt::Key_Escape);
    });
    // The question is asked and answered inside this call, so AllHandled can be checked without
    // waiting.
    c.close(*this);
    ASSERT_TRUE(modals.AllHandled()) << c.name << ": no question";
    EXPECT_EQ(text, QStringLiteral("操作正在进行，确认要停止并退出?")) << c.name;
    EXPECT_EQ(title, QStringLiteral("警告！")) << c.name;
    EXPECT_THAT(buttons, ::testing::UnorderedElementsAre(QStringLiteral("是"), QStringLiteral("否"))) << c.name;
    EXPECT_EQ(escapeButton, QStringLiteral("否")) << c.name;
    EXPECT_TRUE(Window().isVisible()) << c.name << ": 否 closed the window";
    EXPECT_TRUE(Window().RunActive()) << c.name << ": 否 ended the run";
    EXPECT_FALSE(std::filesystem::exists(SettingsPath())) << c.name;

    modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "noButton"); });
    c.close(*this);
    EXPECT_TRUE(Window().isVisible()) << c.name;
    EXPECT_TRUE(Window().RunActive()) << c.name;

    modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "yesButton"); });
    c.close(*this);
    // The window stays open until the run has ended, so its closing has to be waited for with
    // events dispatched.
    ASSERT_TRUE(WaitFor([&] { return !Window().isVisible(); }, 10000)) << c.name << ": 是 left the window open";
    EXPECT_FALSE(Window().RunActive()) << c.name;
    // The order matters: a window that closed first would leave a worker reporting to widgets that
    // are going away.
    EXPECT_FALSE(Window().Controller().Running()) << c.name << ": the window closed before the run ended";
    EXPECT_TRUE(Window().Controller().Outcome().stopped) << c.name;
    // The delayed close saves just like an ordinary one.
    EXPECT_THAT(SettingsText(), ::testing::HasSubstr("WORKMODE=2\r\n")) << c.name;
    CloseWindow();
  }
}

// Two paths are in play: the one shown in the label, which read code replaces with its output
// file, and the remembered table, which is what gets saved. The first half shows that they stay
// apart, the second that cancelling the table dialog joins them.
TEST_F(WindowTest, ReadCodeShowsTheFileFirstAndKeepsItAsTheTable) {
  const std::string table = WriteTable();
  dir_.Write("home/" + ProgramBaseName() + ".ini", "[PATH]\r\nPTT=" + table + "\r\n");
  ASSERT_TRUE(Open());
  EXPECT_EQ(LabelText("pttPath_1008").toStdString(), table);
  Choose("modeList_1022", 1);
  Choose("rangeList_1023", 1);
  QString text;
  ModalDriver modals;
  modals.Expect(AcceptBoxSaying(&text));
  Button("start_1001").click();
  const std::string file = home_ + "upload_nand/upload_eerom.bin";
  // The box comes up before the run and names the file built from the program folder and the
  // chosen range, here upload_eerom.bin for entry 1. The folder is created as well if it does not
  // exist.
  EXPECT_EQ(text.toStdString(), "读取代码文件存储为: " + file);
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "upload_nand"));
  EXPECT_EQ(LabelText("pttPath_1008").toStdString(), file);
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("读FLASH数据"));
  ASSERT_TRUE(WaitFor([&] { return LabelText("status_1003") == QStringLiteral("Searching DFU device..."); }, 10000));
  Button("stop_1002").click();
  ASSERT_TRUE(WaitFor([&] { return !Window().RunActive(); }, 10000));
  // Stopping does not bring the table's path back into the label.
  EXPECT_EQ(LabelText("pttPath_1008").toStdString(), file);
  // While read code is chosen the user's table is what is saved.
  Button("exit_1").click();
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("PTT=" + table + "\r\n"));
  CloseWindow();

  // Choosing the table and cancelling makes the read-back file the table.
  ASSERT_TRUE(Open());
  Choose("modeList_1022", 1);
  Choose("rangeList_1023", 1);
  // The driver watches the application and not one window, so the same one goes on working after
  // the first window is gone.
  modals.ExpectOk();
  Button("start_1001").click();
  ASSERT_TRUE(WaitFor([&] { return LabelText("status_1003") == QStringLiteral("Searching DFU device..."); }, 10000));
  Button("stop_1002").click();
  ASSERT_TRUE(WaitFor([&] { return !Window().RunActive(); }, 10000));
  modals.Expect([](QWidget* modal) {
    ASSERT_NE(qobject_cast<PartitionTableDialog*>(modal), nullptr);
    ModalDriver::Click(modal, "cancelButton");
  });
  Button("choose_1007").click();
  EXPECT_EQ(Window().RememberedPttPath(), file);
  // Leaves read mode before closing, so the save is checked outside the mode that keeps the two
  // paths apart.
  Choose("modeList_1022", 0);
  Button("exit_1").click();
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("PTT=" + file + "\r\n"));
}

TEST_F(WindowTest, ReadCodeWithoutAnUploadFolderStopsAtItsMessage) {
  // A plain file of that name makes creating the folder fail on any system, without depending on
  // access rights.
  dir_.Write("home/upload_nand", "a file where the folder belongs");
  ASSERT_TRUE(Open());
  Choose("modeList_1022", 1);
  QString text;
  QString title;
  ModalDriver modals;
  modals.Expect(AcceptBoxSaying(&text, &title));
  Button("start_1001").click();
  EXPECT_EQ(text, QStringLiteral("创建目录失败！"));
  EXPECT_EQ(title, QStringLiteral("Error"));
  // The failure comes before the run begins, so there is nothing to stop and Start can be tried
  // again.
  EXPECT_FALSE(Window().RunActive());
  // The caption of the mode stays, as the check came after it.
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("读FLASH数据"));
}

// No table path is set anywhere in this test: erasing needs none, so Start must not ask for one.
TEST_F(WindowTest, EraseStartsWithoutATable) {
  ASSERT_TRUE(Open());
  Choose("modeList_1022", 2);
  Button("start_1001").click();
  ASSERT_TRUE(Window().RunActive());
  EXPECT_EQ(Button("start_1001").text(), QStringLiteral("ERASE FLASH"));
  // Closing during the run asks; 是 stops it, waits, then saves.
  ModalDriver modals;
  modals.Expect([](QWidget* modal) { ModalDriver::Click(modal, "yesButton"); });
  Button("exit_1").click();
  // Checked without WaitFor, as the click comes back only after the question is answered and the
  // run has ended.
  EXPECT_FALSE(Window().RunActive());
  EXPECT_FALSE(Window().Controller().Running());
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("WORKMODE=2\r\n"));
}

TEST_F(WindowTest, SelectPttShowsTheTableAndSavesOnOk) {
  ASSERT_TRUE(Open());
  const std::string table = WriteTable();
  Window().Fields().pttPath = table;
  QString shown;
  ModalDriver modals;
  modals.Expect([&](QWidget* modal) {
    // The text is read before OK is pressed, while the dialog and its text field surely exist.
    shown = modal->findChild<QPlainTextEdit*>(QStringLiteral("tableText"))->toPlainText();
    ModalDriver::Click(modal, "okButton");
  });
  Button("choose_1007").click();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Total partition number = 1.\n\nBoot NAND file name = boot.bin.\n")))
      << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("Partition#01\n")));
  // The window is still open here, so the settings were saved by the dialog's OK and not by
  // closing.
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("PTT=" + table + "\r\n"));
}

TEST_F(WindowTest, AboutBoxFromTheWindowMenu) {
  ASSERT_TRUE(Open());
  QString title;
  QStringList texts;
  ModalDriver modals;
  modals.Expect([&](QWidget* modal) {
    title = modal->windowTitle();
    for (QLabel* l : modal->findChildren<QLabel*>()) texts << l->text();
    ModalDriver::Click(modal, "closeButton");
  });
  // Reached from the window's own menu, as desktops offer no window menu
  // entry of a program's own.
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("About Tarnoset"));
    menu->actions().front()->trigger();
    // Triggering an action from code does not close the popup, so the menu is closed here;
    // otherwise its loop would go on and the test would hang.
    menu->close();
  });
  // The event carries the same point twice, in window and in screen coordinates, as a real right
  // click would.
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20), Window().mapToGlobal(QPoint(20, 20)));
  QApplication::sendEvent(&Window(), &event);
  EXPECT_EQ(title, QStringLiteral("关于 Tarnoset"));
  EXPECT_TRUE(texts.contains(QStringLiteral("Tarnoset(中文版) 7.03")));
  EXPECT_TRUE(texts.contains(QStringLiteral("ST(Small Page): NAND256R3A, NAND512R3A")));
}

}  // namespace
}  // namespace tarnoset::test
