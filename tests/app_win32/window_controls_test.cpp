// The Win32 window's drawing facts, on real windows under Wine: the main
// template's controls where the template puts them with its texts, the
// painted bar's colours at given positions, and the block grid's rows as a
// run's events leave them.

#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <cstdlib>
#include <string>
#include <vector>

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
  // A list box's height is that of its open list, which its entries
  // decide; an icon takes the icon's size and names it instead of a text.
  enum Check { kAll, kNoHeight, kPositionOnly } check = kAll;
};

struct Template {
  int id;
  const char* caption;
  int w, h;
  std::vector<TemplateControl> controls;  // in the template's order
};

// The program's templates with their controls, as the window's dialogs give
// them.
const Template kTemplates[] = {
    {IDD_MAIN,
     "",
     320,
     231,
     {
         {-1, "Static", "", 6, 28, 307, 176},
         {IDC_TARGET_LABEL, "Static", "目标文件:", 6, 7, 39, 14},
         {IDC_PTT_PATH, "Static", "ppt file", 45, 7, 243, 14},
         {IDC_CHOOSE, "Button", "选择", 288, 7, 26, 14},
         {IDC_GRID, "SysListView32", "", 6, 28, 166, 132},
         {IDC_SERIAL, "Button", "串口：", 182, 35, 36, 12},
         {IDC_PORT_LIST, "ComboBox", "", 226, 35, 82, 79, TemplateControl::kNoHeight},
         {IDC_BAUD_LABEL, "Static", "波特率：", 182, 55, 36, 12},
         {IDC_BAUD_LIST, "ComboBox", "", 226, 55, 82, 56, TemplateControl::kNoHeight},
         {IDC_MODE_LABEL, "Static", "工作模式：", 182, 75, 36, 12},
         {IDC_MODE_LIST, "ComboBox", "", 226, 75, 82, 66, TemplateControl::kNoHeight},
         {IDC_RANGE_LABEL, "Static", "擦除范围：", 182, 95, 38, 12},
         {IDC_RANGE_LIST, "ComboBox", "", 226, 95, 82, 66, TemplateControl::kNoHeight},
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
     }},
    {IDD_ABOUT,
     "关于 Tarnoset",
     235,
     100,
     {
         {-1, "Static", "", 11, 10, 21, 20, TemplateControl::kPositionOnly},
         {-1, "Static", "Tarnoset(中文版) 7.03", 40, 10, 185, 10},
         {-1, "Static", "支持 FLASH:", 40, 26, 185, 10},
         {-1, "Static", "SAMSUNG: K9F1G08R0A, K9F2G08R0A", 40, 38, 185, 10},
         {-1, "Static", "ST(Large Page): NAND01GR3B2B, NAND02GR3B2B", 40, 50, 185, 10},
         {-1, "Static", "ST(Small Page): NAND256R3A, NAND512R3A", 40, 62, 185, 10},
         {IDOK, "Button", "关闭", 178, 80, 50, 14},
     }},
    {IDD_ERASE_WARNING,
     "警告！",
     230,
     92,
     {
         {-1, "Static", "注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！", 10, 8, 210, 40},
         {-1, "Static", "确认要擦除?", 10, 52, 210, 10},
         {IDOK, "Button", "是", 50, 70, 50, 14},
         {IDCANCEL, "Button", "否", 130, 70, 50, 14},
     }},
    {IDD_PORT_SEARCH,
     "",
     180,
     36,
     {
         {-1, "Static", "搜索计算机可用的串口，请等待:", 10, 13, 130, 10},
         {IDC_SEARCH_COUNT, "Static", "", 142, 13, 30, 10},
     }},
    {IDD_PARTITION_TABLE,
     "Partition Table File",
     280,
     319,
     {
         {-1, "Static", "PTT FILE:", 7, 7, 36, 14},
         {IDC_TABLE_PATH, "Static", "", 44, 7, 208, 14},
         {IDC_TABLE_BROWSE, "Button", "...", 251, 7, 22, 14},
         {IDC_TABLE_TEXT, "Edit", "", 7, 28, 266, 263},
         {IDOK, "Button", "OK", 69, 298, 50, 14},
         {IDCANCEL, "Button", "Cancel", 166, 298, 50, 14},
     }},
    {IDD_RANGE,
     "",
     239,
     105,
     {
         {-1, "Button", "输入地址或块", 7, 7, 225, 69},
         {IDC_RANGE_ADDRESS, "Button", "地址", 18, 25, 40, 14},
         {IDC_RANGE_BLOCK, "Button", "块", 18, 50, 40, 14},
         {-1, "Static", "开始：  0X", 69, 25, 43, 14},
         {IDC_RANGE_START, "Edit", "", 112, 25, 108, 14},
         {-1, "Static", "结束：  0X", 69, 50, 43, 14},
         {IDC_RANGE_END, "Edit", "", 112, 50, 108, 14},
         {IDOK, "Button", "确定", 44, 84, 50, 14},
         {IDCANCEL, "Button", "取消", 145, 84, 50, 14},
     }},
};

INT_PTR CALLBACK PlainProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

TEST(Templates, EveryControlStandsWhereItsTemplatePutsItWithItsText) {
  TemplateDialog main;  // registers the common controls
  ASSERT_NE(main.Window(), nullptr) << "no window (is there a display?) error " << GetLastError();
  for (const Template& t : kTemplates) {
    SCOPED_TRACE(t.id);
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(t.id), nullptr, &PlainProc, 0);
    ASSERT_NE(dialog, nullptr);
    const auto mapped = [dialog](int x, int y, int w, int h) {
      // As the dialog manager does: the size is converted apart from the
      // position.
      RECT r{x, y, w, h};
      MapDialogRect(dialog, &r);
      return RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
    };
    RECT client{};
    GetClientRect(dialog, &client);
    const RECT size = mapped(0, 0, t.w, t.h);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    EXPECT_EQ(TextOf(dialog), t.caption);

    HWND child = GetWindow(dialog, GW_CHILD);
    for (const TemplateControl& c : t.controls) {
      SCOPED_TRACE(c.text);
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(LOWORD(GetDlgCtrlID(child)), LOWORD(c.id));
      EXPECT_EQ(ClassOf(child), c.className);
      if (std::string(c.className) != "ComboBox" && c.check != TemplateControl::kPositionOnly) {
        EXPECT_EQ(TextOf(child), c.text);
      }
      RECT got{};
      GetWindowRect(child, &got);
      MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&got), 2);
      const RECT want = mapped(c.x, c.y, c.w, c.h);
      EXPECT_EQ(got.left, want.left);
      EXPECT_EQ(got.top, want.top);
      if (c.check != TemplateControl::kPositionOnly) {
        EXPECT_EQ(got.right, want.right);
      }
      if (c.check == TemplateControl::kAll) {
        EXPECT_EQ(got.bottom, want.bottom);
      }
      child = GetWindow(child, GW_HWNDNEXT);
    }
    EXPECT_EQ(child, nullptr) << "more controls than the template lists";
    DestroyWindow(dialog);
  }

  // Only the port number label is hidden; the port list sorts, 退出 is the
  // default button, the block radio button cannot be chosen.
  HWND w = main.Window();
  EXPECT_FALSE(GetWindowLongW(GetDlgItem(w, IDC_PORT_NUMBER), GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(w, IDC_STATUS), GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(w, IDC_PORT_LIST), GWL_STYLE) & CBS_SORT);
  EXPECT_EQ(LOWORD(SendMessageW(w, DM_GETDEFID, 0, 0)), IDOK);
  HWND range = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_RANGE), nullptr, &PlainProc, 0);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(range, IDC_RANGE_BLOCK)));
  DestroyWindow(range);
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
