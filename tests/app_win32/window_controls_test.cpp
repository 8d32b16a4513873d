// The Win32 window's drawing facts, on real windows under Wine: the main
// template's controls where the template puts them with its texts, the
// painted bar's colours at given positions, and the block grid's rows as a
// run's events leave them.

#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <cstdlib>
#include <string>

#include "app_win32/block_grid_view.h"
#include "app_win32/color_bar.h"
#include "app_win32/control_ids.h"
#include "app_win32/dialog_look.h"
#include "app_win32/window_picture.h"
#include "core/block_grid.h"
#include "core/run_picture.h"
#include "png_file.h"

namespace tarnoset::win32 {
namespace {

// The main template with nothing but its controls: the grid's list view
// hands its notifications to the grid, as in the window.
class TemplateDialog {
 public:
  TemplateDialog() {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    window_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, &Proc,
                                 reinterpret_cast<LPARAM>(this));
    if (window_ == nullptr) return;
    bar_.Attach(GetDlgItem(window_, IDC_PROGRESS));
    grid_.Attach(GetDlgItem(window_, IDC_GRID));
  }
  ~TemplateDialog() {
    bar_.Detach();
    if (window_ != nullptr) DestroyWindow(window_);
  }
  HWND Window() const { return window_; }
  ColorBar& Bar() { return bar_; }
  BlockGridView& Grid() { return grid_; }

  // A rectangle of the template in this dialog's pixels: as the dialog
  // manager does, the size is converted apart from the position.
  RECT Mapped(int x, int y, int w, int h) const {
    RECT r{x, y, w, h};
    MapDialogRect(window_, &r);
    return RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
  }
  // Where the control lies in the dialog's client area.
  RECT Placed(int id) const {
    RECT r{};
    HWND control = GetDlgItem(window_, id);
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

 private:
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (const INT_PTR brush = DialogColor(message, wParam)) return brush;
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    }
    auto* self = reinterpret_cast<TemplateDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (message == WM_NOTIFY && self != nullptr) {
      LRESULT result = 0;
      if (self->grid_.OnNotify(reinterpret_cast<const NMHDR*>(lParam), &result)) {
        SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
        return TRUE;
      }
    }
    return FALSE;
  }

  HWND window_ = nullptr;
  ColorBar bar_;
  BlockGridView grid_;
};

std::string ClassOf(HWND control) {
  wchar_t name[64] = {};
  GetClassNameW(control, name, 64);
  return Utf8(name);
}

std::string TextOf(HWND control) {
  wchar_t text[256] = {};
  GetWindowTextW(control, text, 256);
  return Utf8(text);
}

struct TemplateControl {
  int id;
  const char* className;
  const char* text;
  int x, y, w, h;
};

// The main window's controls, as the template gives them (a list box's
// height is that of its open list, which the list's entries decide).
const TemplateControl kMainControls[] = {
    {IDC_TARGET_LABEL, "Static", "目标文件:", 6, 7, 39, 14},
    {IDC_PTT_PATH, "Static", "ppt file", 45, 7, 243, 14},
    {IDC_CHOOSE, "Button", "选择", 288, 7, 26, 14},
    {IDC_GRID, "SysListView32", "", 6, 28, 166, 132},
    {IDC_SERIAL, "Button", "串口：", 182, 35, 36, 12},
    {IDC_PORT_LIST, "ComboBox", "", 226, 35, 82, 79},
    {IDC_BAUD_LABEL, "Static", "波特率：", 182, 55, 36, 12},
    {IDC_BAUD_LIST, "ComboBox", "", 226, 55, 82, 56},
    {IDC_MODE_LABEL, "Static", "工作模式：", 182, 75, 36, 12},
    {IDC_MODE_LIST, "ComboBox", "", 226, 75, 82, 66},
    {IDC_RANGE_LABEL, "Static", "擦除范围：", 182, 95, 38, 12},
    {IDC_RANGE_LIST, "ComboBox", "", 226, 95, 82, 66},
    {IDC_START_LABEL, "Static", "开始：", 198, 113, 27, 12},
    {IDC_START_VALUE, "Static", "START", 226, 113, 82, 12},
    {IDC_END_LABEL, "Static", "结束：", 198, 128, 27, 12},
    {IDC_END_VALUE, "Static", "END", 226, 128, 82, 12},
    {IDC_PORT_NUMBER, "Static", "串口号：", 257, 128, 35, 12},
    {IDC_ELAPSED_LABEL, "Static", "花费时间：", 182, 151, 36, 12},
    {IDC_ELAPSED, "Static", "S", 226, 151, 82, 12},
    {IDC_PROGRESS_LABEL, "Static", "当前进度：", 182, 167, 36, 14},
    {IDC_PROGRESS, "msctls_progress32", "", 226, 167, 82, 14},
    {IDC_CHIP_LABEL, "Static", "芯片信息:", 9, 169, 35, 12},
    {IDC_CHIP, "Static", "0 0 0 0", 45, 169, 126, 12},
    {IDC_STATUS_LABEL, "Static", "当前状态:", 9, 187, 36, 12},
    {IDC_STATUS, "Static", "Static", 45, 187, 263, 12},
    {IDC_VERSION, "Static", "更新日期： 2007-09-19", 6, 215, 112, 10},
    {IDC_START, "Button", "开始", 125, 211, 55, 16},
    {IDC_STOP, "Button", "停止", 192, 211, 55, 16},
    {IDOK, "Button", "退出", 258, 211, 55, 16},
};

TEST(MainTemplate, EveryControlStandsWhereTheTemplatePutsItWithItsText) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr) << "no window (is there a display?) error " << GetLastError();

  RECT client{};
  GetClientRect(dialog.Window(), &client);
  const RECT size = dialog.Mapped(0, 0, 320, 231);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);

  for (const TemplateControl& c : kMainControls) {
    SCOPED_TRACE(c.id);
    HWND control = GetDlgItem(dialog.Window(), c.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassOf(control), c.className);
    if (std::string(c.className) != "ComboBox" && std::string(c.className) != "SysListView32") {
      EXPECT_EQ(TextOf(control), c.text);
    }
    const RECT want = dialog.Mapped(c.x, c.y, c.w, c.h);
    const RECT got = dialog.Placed(c.id);
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.right, want.right);
    if (std::string(c.className) != "ComboBox") {
      EXPECT_EQ(got.bottom, want.bottom);
    }
  }
  // Only the port number label is hidden; the port list sorts, and 退出 is
  // the default button.
  EXPECT_FALSE(GetWindowLongW(GetDlgItem(dialog.Window(), IDC_PORT_NUMBER), GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(dialog.Window(), IDC_STATUS), GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(dialog.Window(), IDC_PORT_LIST), GWL_STYLE) & CBS_SORT);
  EXPECT_EQ(LOWORD(SendMessageW(dialog.Window(), DM_GETDEFID, 0, 0)), IDOK);
}

// The template as it looks, kept as a picture when TARNOSET_TEMPLATE_SHOT
// names a file (scripts/windows-window).
TEST(MainTemplate, ShowsOnTheDesktop) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr);
  ShowWindow(dialog.Window(), SW_SHOW);
  UpdateWindow(dialog.Window());
  for (int i = 0; i < 20; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(10);
  }
  EXPECT_TRUE(IsWindowVisible(dialog.Window()));
  const char* shot = std::getenv("TARNOSET_TEMPLATE_SHOT");
  if (shot != nullptr && *shot != 0) {
    EXPECT_TRUE(WritePng(CaptureScreen(), shot));
  }
}

// --- The painted bar ---------------------------------------------------------

TEST(ColorBar, FillEndsWherePositionOverMaximumTimesWidthTruncates) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr);
  ColorBar& bar = dialog.Bar();
  bar.SetRange(0, 100);
  struct Case {
    int position, width, split;
  } cases[] = {{6, 164, 9}, {0, 164, -1}, {1, 164, 1}, {50, 99, 49}, {100, 164, 164}, {101, 164, -1}, {-5, 164, -1}};
  for (const Case& c : cases) {
    bar.SetPos(c.position);
    EXPECT_EQ(bar.SplitX(c.width), c.split) << c.position << " on " << c.width;
  }
  // The division is by the maximum even when the minimum is not 0.
  bar.SetRange(50, 200);
  bar.SetPos(100);
  EXPECT_EQ(bar.SplitX(100), 50);
}

int CountColor(const Pixels& p, COLORREF color) {
  int n = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) n += p.At(x, y) == color ? 1 : 0;
  }
  return n;
}

TEST(ColorBar, PaintsTheDonePartInTheBarColourTheRestInButtonFaceAndTheTextInYellow) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr);
  ColorBar& bar = dialog.Bar();
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  const COLORREF green = RGB(0, 192, 0);
  struct Case {
    int position;
    bool percent;
    const wchar_t* ownText;
    COLORREF color;
    bool textShown;
  } cases[] = {
      {0, true, L"", green, false},    // nothing done: neutral, no percentage
      {37, true, L"", green, true},    // "37%"
      {37, false, L"", green, false},  // own text, empty
      {37, false, L"ABC", RGB(200, 20, 20), true},
      {100, true, L"", green, true},   // whole bar green, "100%"
      {101, true, L"", green, false},  // beyond the maximum: neutral
  };
  bar.SetRange(0, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    bar.SetBarColor(c.color);
    bar.SetPercentText(c.percent);
    bar.SetBarText(c.ownText);
    bar.SetPos(c.position);
    const Pixels p = PrintClient(bar.Window());
    ASSERT_GT(p.width, 0);
    const int split = bar.SplitX(p.width);
    // The top row lies above the centred text.
    for (int x = 0; x < p.width; ++x) {
      const COLORREF want = split > 0 && x < split ? c.color : face;
      ASSERT_EQ(p.At(x, 0), want) << "x " << x << " of " << p.width << ", split " << split;
    }
    EXPECT_EQ(CountColor(p, ColorBar::TextColor()) > 0, c.textShown);
  }
  EXPECT_EQ(bar.OverlayText(), L"");
  bar.SetPos(37);
  bar.SetPercentText(true);
  EXPECT_EQ(bar.OverlayText(), L"37%");
}

TEST(ColorBar, ANewColourRepaintsAtTheSamePosition) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr);
  ColorBar& bar = dialog.Bar();
  bar.SetRange(0, 100);
  bar.SetPos(50);
  bar.SetBarColor(RGB(0, 0, 200));
  bar.SetBarColor(RGB(200, 20, 20));
  EXPECT_EQ(bar.Position(), 50);
  const Pixels p = PrintClient(bar.Window());
  EXPECT_EQ(p.At(0, 0), RGB(200, 20, 20));
  EXPECT_EQ(p.At(p.width - 1, 0), GetSysColor(COLOR_BTNFACE));
}

// --- The block grid from a run's events ---------------------------------------

std::string ItemText(HWND list, int item, int column) {
  wchar_t text[64] = {};
  ListView_GetItemText(list, item, column + 1, text, 64);
  return Utf8(text);
}

std::string HeaderText(HWND list, int column) {
  wchar_t text[64] = {};
  LVCOLUMNW lv{};
  lv.mask = LVCF_TEXT;
  lv.pszText = text;
  lv.cchTextMax = 64;
  ListView_GetColumn(list, column + 1, &lv);
  return Utf8(text);
}

TEST(BlockGrid, ShowsARunsBlocksWithTheirTextsAndColours) {
  TemplateDialog dialog;
  ASSERT_NE(dialog.Window(), nullptr);
  WindowTexts texts;
  int refreshes = 0;
  WindowPicture view({&dialog.Bar(), &dialog.Grid(), [&]() -> WindowTexts& { return texts; }, [&] { ++refreshes; },
                      [&] { return dialog.Window(); }});
  RunPicture picture(LinkKind::kSerial, view);

  picture.OnBlockGrid({8, 0x20000});
  picture.OnPhase({RunPhase::kErase});
  picture.OnBlock({0, BlockResult::kErased});
  picture.OnBlock({3, BlockResult::kBadReplaced, 7});
  picture.OnBlock({4, BlockResult::kFailed, -1, -3});
  picture.OnPhase({RunPhase::kPartition, 1, 1});
  picture.OnBlock({1, BlockResult::kProgrammed});
  picture.OnBlock({2, BlockResult::kProgrammed, 6});
  picture.OnStatus("下载完成");

  HWND list = dialog.Grid().Window();
  ASSERT_EQ(ListView_GetItemCount(list), 8);  // the header row is the list's header
  EXPECT_EQ(HeaderText(list, 0), "BLOCK");
  EXPECT_EQ(HeaderText(list, 1), "ADDRESS");
  EXPECT_EQ(HeaderText(list, 2), "STATUS");
  struct Row {
    int block;
    const char* address;
    const char* status;
    COLORREF color;
  } rows[] = {
      {0, "0x00000000", "G", RGB(255, 128, 255)},
      {1, "0x00020000", "", RGB(0, 192, 0)},
      {2, "0x00040000", "", CLR_NONE},
      {3, "0x00060000", "NG", CLR_NONE},
      {4, "0x00080000", "NG", RGB(200, 20, 20)},
      {5, "0x000A0000", "", CLR_NONE},
      {6, "0x000C0000", "", RGB(0, 192, 0)},
      {7, "0x000E0000", "", CLR_NONE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.block);
    EXPECT_EQ(ItemText(list, r.block, kBlockColumn), std::to_string(r.block));
    EXPECT_EQ(ItemText(list, r.block, kAddressColumn), r.address);
    EXPECT_EQ(ItemText(list, r.block, kStatusColumn), r.status);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(dialog.Grid().CellColor(r.block + 1, c), r.color);
  }
  EXPECT_EQ(texts.status, "下载完成");
  EXPECT_GT(refreshes, 0);

  // The list view draws a cell's colour: the middle of block 6's address
  // cell (programmed, as block 2's replacement) is green, block 7's white.
  ShowWindow(dialog.Window(), SW_SHOWNA);
  ListView_EnsureVisible(list, 7, FALSE);
  const Pixels p = PrintClient(list);
  for (const auto& [item, color] : {std::pair{6, RGB(0, 192, 0)}, std::pair{7, GetSysColor(COLOR_WINDOW)}}) {
    RECT cell{};
    ASSERT_TRUE(ListView_GetSubItemRect(list, item, kAddressColumn + 1, LVIR_BOUNDS, &cell));
    EXPECT_EQ(p.At(cell.left + 3, (cell.top + cell.bottom) / 2), color) << "item " << item;
  }

  // A new run's grid starts empty.
  picture.OnBlockGrid({0, 0});
  EXPECT_EQ(ListView_GetItemCount(list), 0);
  EXPECT_EQ(dialog.Grid().Columns(), 0);
}

}  // namespace
}  // namespace tarnoset::win32
