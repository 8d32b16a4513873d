// The main window's dialog as the presenter's view, on the real dialog
// under Wine: lists and what typing into them leaves, the port list's
// order, the text fields, the enabling of each control, the keys that reach
// the presenter before the dialog manager, and steps posted from a worker.

#include "app_win32/main_dialog_view.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_win32/control_ids.h"
#include "app_win32/window_picture.h"

namespace tarnoset::win32 {
namespace {

// The window's modal dialogs are not this view's: none is expected here.
class DialogView : public MainDialogView {
 public:
  void ShowMessage(const std::string& text, const std::string&, MessageIcon) override { boxes.push_back(text); }
  bool AskYesNo(const std::string& text, const std::string&) override {
    boxes.push_back(text);
    return false;
  }
  bool AskRange(uint32_t&, uint32_t&) override { return false; }
  bool ConfirmEeromErase() override { return false; }
  bool ChooseTable(std::string&) override { return false; }
  void ShowAboutBox() override {}
  void ShowPortSearch() override {}
  std::vector<std::string> boxes;
};

std::string ItemText(HWND dialog, int id) {
  wchar_t text[256] = {};
  GetDlgItemTextW(dialog, id, text, 256);
  return Utf8(text);
}

std::vector<std::string> Entries(HWND combo) {
  std::vector<std::string> entries;
  const int n = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    wchar_t text[64] = {};
    SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    entries.push_back(Utf8(text));
  }
  return entries;
}

class MainDialogViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(view_.CreateDialogWindow()) << "no window (is there a display?)"; }
  void TearDown() override {
    DestroyWindow(view_.Window());
    // The window's end asks the thread to quit: not the next test's thread.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  HWND Dialog() const { return view_.Window(); }
  HWND Edit(int comboId) const { return FindWindowExW(GetDlgItem(Dialog(), comboId), nullptr, L"Edit", nullptr); }
  DialogView view_;
};

TEST_F(MainDialogViewTest, AListSelectsItsEntriesAndTypingLeavesItWithoutOne) {
  const std::vector<std::string> modes = {"代码升级", "读取代码", "擦除"};
  view_.SetEntries(WindowList::kMode, modes);
  EXPECT_EQ(view_.EntryCount(WindowList::kMode), 3);
  const struct {
    int select, selected;
    const char* shown;
  } cases[] = {{1, 1, "读取代码"}, {0, 0, "代码升级"}, {3, -1, ""}, {-1, -1, ""}, {2, 2, "擦除"}};
  for (const auto& c : cases) {
    view_.Select(WindowList::kMode, c.select);
    EXPECT_EQ(view_.Selected(WindowList::kMode), c.selected) << c.select;
    EXPECT_EQ(view_.ShownText(WindowList::kMode), c.shown) << c.select;
  }

  // A letter typed into the list's field: the list has no selected entry,
  // and shows what was typed.
  std::vector<std::pair<int, int>> commands;
  view_.onCommand = [&](int id, int code) { commands.emplace_back(id, code); };
  HWND edit = Edit(IDC_MODE_LIST);
  ASSERT_NE(edit, nullptr);
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  SendMessageW(edit, WM_CHAR, L'X', 0);
  EXPECT_EQ(view_.Selected(WindowList::kMode), -1);
  EXPECT_EQ(view_.ShownText(WindowList::kMode), "X");
  // Choosing an entry again (the arrow key in the field) selects it, and the
  // window hears of the change.
  SendMessageW(GetDlgItem(Dialog(), IDC_MODE_LIST), CB_SETCURSEL, 0, 0);
  SendMessageW(edit, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(view_.Selected(WindowList::kMode), 1);
  EXPECT_NE(std::find(commands.begin(), commands.end(), std::pair{IDC_MODE_LIST, CBN_SELCHANGE}), commands.end());
}

TEST_F(MainDialogViewTest, ThePortListKeepsItsEntriesSortedAsText) {
  view_.SetEntries(WindowList::kPort, {"COM2", "COM10", "COM1"});
  EXPECT_EQ(Entries(GetDlgItem(Dialog(), IDC_PORT_LIST)), (std::vector<std::string>{"COM1", "COM10", "COM2"}));
  view_.Select(WindowList::kPort, 0);
  EXPECT_EQ(view_.ShownText(WindowList::kPort), "COM1");
}

TEST_F(MainDialogViewTest, TheTextFieldsShowThePresentersTextsAndNotTheTemplates) {
  WindowTexts texts;
  view_.ShowTexts(texts);
  for (int id : {IDC_STATUS, IDC_PTT_PATH, IDC_CHIP, IDC_ELAPSED, IDC_VERSION, IDC_START_VALUE, IDC_END_VALUE}) {
    EXPECT_EQ(ItemText(Dialog(), id), "") << id;
  }
  texts.status = "请打开手机！";
  texts.pttPath = "Z:\\固件\\demo.ptt";
  texts.chip = "EC A1 00 15";
  texts.elapsed = "12秒";
  texts.version = "配置文件：2007-09-19(V1.0)";
  texts.rangeLabel = "读取范围：";
  texts.startLabel = "开始：";
  texts.endLabel = "结束：";
  texts.startValue = "0x00020000";
  texts.endValue = "0x0003FFFF";
  view_.ShowTexts(texts);
  const std::pair<int, const std::string*> fields[] = {
      {IDC_STATUS, &texts.status},          {IDC_PTT_PATH, &texts.pttPath},   {IDC_CHIP, &texts.chip},
      {IDC_ELAPSED, &texts.elapsed},        {IDC_VERSION, &texts.version},    {IDC_RANGE_LABEL, &texts.rangeLabel},
      {IDC_START_LABEL, &texts.startLabel}, {IDC_END_LABEL, &texts.endLabel}, {IDC_START_VALUE, &texts.startValue},
      {IDC_END_VALUE, &texts.endValue}};
  for (const auto& [id, text] : fields) EXPECT_EQ(ItemText(Dialog(), id), *text) << id;
  view_.SetStartCaption("代码升级");
  EXPECT_EQ(ItemText(Dialog(), IDC_START), "代码升级");
  view_.SetTitle("Tarnoset(中文版)7.03 (调试模式)");
  wchar_t title[64] = {};
  GetWindowTextW(Dialog(), title, 64);
  EXPECT_EQ(Utf8(title), "Tarnoset(中文版)7.03 (调试模式)");
}

TEST_F(MainDialogViewTest, EachControlIsEnabledAndDisabledByItself) {
  const std::pair<WindowControl, int> controls[] = {
      {WindowControl::kStart, IDC_START},        {WindowControl::kStop, IDC_STOP},
      {WindowControl::kChoose, IDC_CHOOSE},      {WindowControl::kSerial, IDC_SERIAL},
      {WindowControl::kPortList, IDC_PORT_LIST}, {WindowControl::kBaudList, IDC_BAUD_LIST},
      {WindowControl::kModeList, IDC_MODE_LIST}, {WindowControl::kRangeList, IDC_RANGE_LIST}};
  for (const auto& [control, id] : controls) {
    view_.SetEnabled(control, false);
    for (const auto& [other, otherId] : controls) {
      EXPECT_EQ(IsWindowEnabled(GetDlgItem(Dialog(), otherId)) != 0, other != control) << id << " " << otherId;
    }
    view_.SetEnabled(control, true);
  }
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(Dialog(), IDOK)));
  view_.SetSerialChecked(true);
  EXPECT_TRUE(view_.SerialChecked());
  view_.SetSerialChecked(false);
  EXPECT_FALSE(view_.SerialChecked());
}

TEST_F(MainDialogViewTest, KeysReachThePresenterBeforeTheDialogManager) {
  std::vector<std::pair<WindowKey, bool>> keys;
  std::vector<int> commands;
  bool swallow = false;
  view_.onKey = [&](WindowKey key, bool control) {
    keys.emplace_back(key, control);
    return swallow;
  };
  view_.onCommand = [&](int id, int) { commands.push_back(id); };
  ShowWindow(Dialog(), SW_SHOWNA);
  HWND start = GetDlgItem(Dialog(), IDC_START);
  const auto press = [&](WPARAM key, bool control) {
    BYTE state[256] = {};
    GetKeyboardState(state);
    state[VK_CONTROL] = control ? 0x80 : 0;
    SetKeyboardState(state);
    PostMessageW(start, WM_KEYDOWN, key, 0);
    view_.PumpEvents();
  };

  // Taken by the presenter (a run is going): no command follows.
  swallow = true;
  press(VK_ESCAPE, false);
  EXPECT_TRUE(commands.empty());
  // Left to the dialog: Esc is the dialog's Cancel.
  swallow = false;
  press(VK_ESCAPE, false);
  EXPECT_EQ(commands, std::vector<int>{IDCANCEL});
  press('D', true);
  press('N', true);
  press('D', false);
  const std::vector<std::pair<WindowKey, bool>> want = {{WindowKey::kEscape, false},
                                                        {WindowKey::kEscape, false},
                                                        {WindowKey::kD, true},
                                                        {WindowKey::kN, true},
                                                        {WindowKey::kD, false}};
  EXPECT_EQ(keys, want);
  BYTE state[256] = {};
  SetKeyboardState(state);
}

TEST_F(MainDialogViewTest, StepsPostedFromAWorkerRunWhileTheWindowWaits) {
  // A quit already asked for (the window closed, or the session ends) ends
  // the window's loop, not the waits inside it: they keep dispatching.
  PostQuitMessage(0);
  std::vector<int> ran;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) view_.PostToWindow([&ran, i] { ran.push_back(i); });
  });
  worker.join();
  EXPECT_TRUE(ran.empty());
  view_.PumpUntil([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

  // A worker's step that waits returns once the window's thread ran it.
  bool done = false;
  std::thread waiting([&] { view_.RunOnWindowThread([&] { done = true; }); });
  view_.PumpUntil([&] { return done; });
  waiting.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tarnoset::win32
