#include "app_win32/block_grid_view.h"

#include <algorithm>

namespace tarnoset::win32 {
namespace {

// Twips of a column's width when the run has not set one.
constexpr int kDefaultWidthTwips = 960;

int Format(int alignment) {
  if (alignment >= 3 && alignment <= 5) return LVCFMT_CENTER;
  if (alignment >= 6 && alignment <= 8) return LVCFMT_RIGHT;
  return LVCFMT_LEFT;
}

}  // namespace

// A list view aligns its first column to the left whatever it is told, so
// column 0 of the list view is an empty one of width 0 and grid column c is
// list view column c + 1.

void BlockGridView::Attach(HWND listView) {
  window_ = listView;
  ListView_SetExtendedListViewStyle(window_, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH | LVCF_FMT;
  column.fmt = LVCFMT_LEFT;
  column.cx = 0;
  ListView_InsertColumn(window_, 0, &column);
  SyncColumns();
  SyncItemCount();
}

void BlockGridView::SetRows(int rows) {
  grid_.Resize(rows, grid_.Columns());
  SyncItemCount();
  for (int c = 0; c < grid_.Columns(); ++c) UpdateHeader(c);
}

void BlockGridView::SetColumns(int columns) {
  grid_.Resize(grid_.Rows(), columns);
  widthsTwips_.resize(static_cast<size_t>(grid_.Columns()), kDefaultWidthTwips);
  SyncColumns();
  InvalidateAll();
}

void BlockGridView::SetFixed(int fixedRows, int fixedColumns) {
  grid_.SetFixed(fixedRows, fixedColumns);
  SyncItemCount();
  for (int c = 0; c < grid_.Columns(); ++c) UpdateHeader(c);
}

void BlockGridView::SetForeground(COLORREF color) {
  foreground_ = color;
  InvalidateAll();
}

void BlockGridView::SetColumnAlignment(int column, int alignment) {
  if (grid_.SetAlignment(column, alignment)) UpdateHeader(column);
}

void BlockGridView::SetColumnWidthTwips(int column, int twips) {
  if (column < 0 || column >= grid_.Columns()) return;
  widthsTwips_[static_cast<size_t>(column)] = twips;
  UpdateHeader(column);
}

void BlockGridView::SetCellText(int row, int column, const std::wstring& text) {
  auto* cell = grid_.At(row, column);
  if (cell == nullptr) return;
  cell->text = text;
  if (row < HeaderRows()) {
    UpdateHeader(column);
  } else {
    RedrawRow(row);
  }
}

void BlockGridView::SetCellColor(int row, int column, COLORREF color) {
  auto* cell = grid_.At(row, column);
  if (cell == nullptr) return;
  cell->background = color;
  RedrawRow(row);
}

std::wstring BlockGridView::CellText(int row, int column) const { return grid_.TextAt(row, column); }

COLORREF BlockGridView::CellColor(int row, int column) const { return grid_.BackgroundAt(row, column); }

void BlockGridView::SetTopRow(int row) {
  if (window_ == nullptr) return;
  const int item = Item(row);
  const int count = ListView_GetItemCount(window_);
  if (item < 0 || item >= count) return;
  const int top = ListView_GetTopIndex(window_);
  RECT bounds{};
  if (!ListView_GetItemRect(window_, top, &bounds, LVIR_BOUNDS)) return;
  // In report mode the vertical scroll is in pixels.
  ListView_Scroll(window_, 0, (item - top) * (bounds.bottom - bounds.top));
}

void BlockGridView::InvalidateAll() {
  if (window_ != nullptr) InvalidateRect(window_, nullptr, FALSE);
}

void BlockGridView::SyncColumns() {
  if (window_ == nullptr) return;
  while (shownColumns_ > grid_.Columns()) ListView_DeleteColumn(window_, shownColumns_--);
  while (shownColumns_ < grid_.Columns()) {
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH | LVCF_FMT | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    column.cx = 0;
    column.pszText = const_cast<wchar_t*>(L"");
    ++shownColumns_;
    ListView_InsertColumn(window_, shownColumns_, &column);
  }
  for (int c = 0; c < grid_.Columns(); ++c) UpdateHeader(c);
}

void BlockGridView::SyncItemCount() {
  if (window_ == nullptr) return;
  ListView_SetItemCountEx(window_, std::max(grid_.Rows() - HeaderRows(), 0), LVSICF_NOSCROLL);
  InvalidateAll();
}

void BlockGridView::UpdateHeader(int column) {
  if (window_ == nullptr || column < 0 || column >= shownColumns_) return;
  HDC dc = GetDC(window_);
  const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc != nullptr) ReleaseDC(window_, dc);
  std::wstring text = HeaderRows() > 0 ? grid_.TextAt(0, column) : std::wstring();
  LVCOLUMNW lv{};
  lv.mask = LVCF_WIDTH | LVCF_FMT | LVCF_TEXT;
  lv.fmt = Format(grid_.Alignment(column));
  lv.cx = MulDiv(widthsTwips_[static_cast<size_t>(column)], dpi, 1440);
  lv.pszText = text.data();
  ListView_SetColumn(window_, column + 1, &lv);
}

void BlockGridView::RedrawRow(int row) {
  if (window_ == nullptr) return;
  const int item = Item(row);
  if (item >= 0) ListView_RedrawItems(window_, item, item);
}

bool BlockGridView::OnNotify(const NMHDR* header, LRESULT* result) {
  if (window_ == nullptr || header->hwndFrom != window_) return false;
  switch (header->code) {
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(const_cast<NMHDR*>(header));
      if ((info->item.mask & LVIF_TEXT) != 0 && info->item.cchTextMax > 0) {
        const int row = GridRow(info->item.iItem);
        const int column = info->item.iSubItem - 1;
        const std::wstring text = column >= 0 ? CellText(row, column) : std::wstring();
        const size_t n = std::min(text.size(), static_cast<size_t>(info->item.cchTextMax - 1));
        std::copy_n(text.data(), n, info->item.pszText);
        info->item.pszText[n] = L'\0';
      }
      *result = 0;
      return true;
    }
    case NM_CUSTOMDRAW:
      *result = CustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(header)));
      return true;
    default: return false;
  }
}

LRESULT BlockGridView::CustomDraw(NMLVCUSTOMDRAW* draw) {
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT: return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const int row = GridRow(static_cast<int>(draw->nmcd.dwItemSpec));
      const COLORREF background = CellColor(row, draw->iSubItem - 1);
      draw->clrText = foreground_;
      draw->clrTextBk = background != CLR_NONE ? background : GetSysColor(COLOR_WINDOW);
      // The cells keep their own colours on the selected row too.
      draw->nmcd.uItemState &= ~static_cast<UINT>(CDIS_SELECTED | CDIS_FOCUS);
      return CDRF_NEWFONT;
    }
    default: return CDRF_DODEFAULT;
  }
}

}  // namespace tarnoset::win32
