#pragma once
// The Win32 window as the engine's view. The run's events come from its
// worker and are queued for the window's thread, which draws them through
// a RunPicture in batches: one posted wake-up takes every event that came
// since the last, so the worker never waits for the window to paint. Only
// a message box waits, for the person to close it; the events queued
// before it are drawn first. Events sent on the window's thread itself are
// drawn at once, after those still queued.

#include <optional>

#include "app_win32/window_picture.h"
#include "app_win32/window_thread.h"
#include "core/run_picture.h"
#include "core/run_view.h"

namespace tarnoset::win32 {

class WindowRunView : public RunView {
 public:
  WindowRunView(WindowThread& thread, WindowPicture& drawn) : thread_(thread), drawn_(drawn) {}

  RunEventSink* OwnRenderer(LinkKind kind) override;

  // The drawing calls, on the window's thread (made by the picture).
  void SetStatusText(const std::string& text) override { drawn_.SetStatusText(text); }
  void SetElapsedText(const std::string& text) override { drawn_.SetElapsedText(text); }
  void SetChipText(const std::string& text) override { drawn_.SetChipText(text); }
  void Refresh() override { drawn_.Refresh(); }
  void SetBarPosition(int32_t position) override { drawn_.SetBarPosition(position); }
  void SetBarColor(Rgb color) override { drawn_.SetBarColor(color); }
  void SetBarPercentText(bool on) override { drawn_.SetBarPercentText(on); }
  void SetBarText(const std::string& text) override { drawn_.SetBarText(text); }
  // From the worker too: waits on the window's thread for the box.
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  void SetGridRows(int32_t rows) override { drawn_.SetGridRows(rows); }
  int32_t GridRows() const override { return drawn_.GridRows(); }
  void SetGridColumns(int32_t columns) override { drawn_.SetGridColumns(columns); }
  void SetGridFixed(int32_t fixedRows, int32_t fixedColumns) override { drawn_.SetGridFixed(fixedRows, fixedColumns); }
  void SetGridForeground(Rgb color) override { drawn_.SetGridForeground(color); }
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override {
    drawn_.SetGridCellText(row, column, text);
  }
  void SetGridColumnWidth(int32_t column, int32_t twips) override { drawn_.SetGridColumnWidth(column, twips); }
  void SetGridColumnAlignment(int32_t column, int32_t alignment) override {
    drawn_.SetGridColumnAlignment(column, alignment);
  }
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override {
    drawn_.SetGridCellColor(row, column, color);
  }
  void SetGridTopRow(int32_t row) override { drawn_.SetGridTopRow(row); }
  void InvalidateGrid() override { drawn_.InvalidateGrid(); }

 private:
  using Drawing = DeferredRunEvents::Drawing;

  void Post(Drawing drawing);
  RunPicture& Picture();

  WindowThread& thread_;
  WindowPicture& drawn_;
  DeferredRunEvents queue_{[this](Drawing drawing) { Post(std::move(drawing)); }};
  std::optional<RunPicture> picture_;  // the window's thread only
};

}  // namespace tarnoset::win32
