#pragma once
// The chip-information grid (control 1029) as a report list view with owner
// data: the grid's rows and columns, cell texts, cell backgrounds, column
// widths in twips and alignments, as the flash operations set them through
// the window's view, and the scroll to a row. The first fixed row is the
// list view's header; every other row is an item, asked for only while it
// is on screen. The cells are kept here (16 385 rows of 3 for the largest
// chips).
//
// The list view reports to its parent: the dialog hands its WM_NOTIFY
// messages to OnNotify. Every call on the window's thread.

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/grid_cells.h"

namespace tarnoset::win32 {

class BlockGridView {
 public:
  void Attach(HWND listView);
  HWND Window() const { return window_; }

  // The grid's own coordinates: rows and columns include the fixed ones.
  // Changing a count keeps the cells that remain.
  void SetRows(int rows);
  int Rows() const { return grid_.Rows(); }
  void SetColumns(int columns);
  int Columns() const { return grid_.Columns(); }
  void SetFixed(int fixedRows, int fixedColumns);
  void SetForeground(COLORREF color);
  // FlexGrid alignment codes: 0..8 left/centre/right by top/centre/bottom,
  // 9 general (left).
  void SetColumnAlignment(int column, int alignment);
  void SetColumnWidthTwips(int column, int twips);
  void SetCellText(int row, int column, const std::wstring& text);
  void SetCellColor(int row, int column, COLORREF color);
  // Scrolls so that grid row `row` is the first row below the header.
  void SetTopRow(int row);
  void InvalidateAll();

  std::wstring CellText(int row, int column) const;
  // CLR_NONE when the cell has no background of its own.
  COLORREF CellColor(int row, int column) const;
  // The grid row shown as list view item `item`, and back.
  int GridRow(int item) const { return item + HeaderRows(); }
  int Item(int gridRow) const { return gridRow - HeaderRows(); }

  // The list view's notifications: true when handled, with `result` the
  // answer for the dialog's DWLP_MSGRESULT.
  bool OnNotify(const NMHDR* header, LRESULT* result);

 private:
  int HeaderRows() const { return grid_.HeaderRows(); }
  void SyncColumns();
  void SyncItemCount();
  void UpdateHeader(int column);
  void RedrawRow(int row);
  LRESULT CustomDraw(NMLVCUSTOMDRAW* draw);

  HWND window_ = nullptr;
  int shownColumns_ = 0;  // list view columns after the hidden first one
  COLORREF foreground_ = RGB(0, 0, 0);
  GridCells<std::wstring, COLORREF> grid_{CLR_NONE};
  std::vector<int> widthsTwips_;
};

}  // namespace tarnoset::win32
