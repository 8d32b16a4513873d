#pragma once
// The run's picture drawn on the Win32 window: the RunView calls made by a
// RunPicture, carried out on the bar, the grid and the window's text
// fields. Every call on the window's thread (WindowRunView brings the
// worker's events there).

#include <windows.h>

#include <functional>
#include <string>

#include "app_win32/block_grid_view.h"
#include "app_win32/color_bar.h"
#include "core/run_view.h"
#include "ui/main_view.h"

namespace tarnoset::win32 {

// UTF-8 inside, UTF-16 at the Win32 calls.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
inline COLORREF ToColorRef(Rgb c) { return RGB(c.red, c.green, c.blue); }

struct PictureTargets {
  ColorBar* bar = nullptr;
  BlockGridView* grid = nullptr;
  // The window's text fields and their refresh (the presenter's).
  std::function<WindowTexts&()> texts;
  std::function<void()> refresh;
  // The owner of the run's message boxes.
  std::function<HWND()> owner;
};

class WindowPicture : public RunView {
 public:
  explicit WindowPicture(PictureTargets targets) : t_(std::move(targets)) {}

  void SetStatusText(const std::string& text) override { t_.texts().status = text; }
  void SetElapsedText(const std::string& text) override { t_.texts().elapsed = text; }
  void SetChipText(const std::string& text) override { t_.texts().chip = text; }
  void Refresh() override { t_.refresh(); }

  void SetBarPosition(int32_t position) override { t_.bar->SetPos(position); }
  void SetBarColor(Rgb color) override { t_.bar->SetBarColor(ToColorRef(color)); }
  void SetBarPercentText(bool on) override { t_.bar->SetPercentText(on); }
  void SetBarText(const std::string& text) override { t_.bar->SetBarText(Wide(text)); }

  void ShowMessageBox(const std::string& text, const std::string& caption) override;

  void SetGridRows(int32_t rows) override { t_.grid->SetRows(rows); }
  int32_t GridRows() const override { return t_.grid->Rows(); }
  void SetGridColumns(int32_t columns) override { t_.grid->SetColumns(columns); }
  void SetGridFixed(int32_t fixedRows, int32_t fixedColumns) override { t_.grid->SetFixed(fixedRows, fixedColumns); }
  void SetGridForeground(Rgb color) override { t_.grid->SetForeground(ToColorRef(color)); }
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override {
    t_.grid->SetCellText(row, column, Wide(text));
  }
  void SetGridColumnWidth(int32_t column, int32_t twips) override { t_.grid->SetColumnWidthTwips(column, twips); }
  void SetGridColumnAlignment(int32_t column, int32_t alignment) override {
    t_.grid->SetColumnAlignment(column, alignment);
  }
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override {
    t_.grid->SetCellColor(row, column, ToColorRef(color));
  }
  void SetGridTopRow(int32_t row) override { t_.grid->SetTopRow(row); }
  void InvalidateGrid() override { t_.grid->InvalidateAll(); }

 private:
  PictureTargets t_;
};

}  // namespace tarnoset::win32
