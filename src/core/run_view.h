#pragma once
// The window's widgets as a run draws them: RunPicture (core/run_picture.h)
// turns the run's typed events into these calls. The CLI prints them as a
// terminal would show them; tests record every call. All texts are UTF-8.
//
// By default the picture makes the calls on the run's worker thread, as the
// events come. A front end that draws on a thread of its own (the Qt window)
// returns a sink from OwnRenderer: the events go there instead, and it runs
// a picture of its own on its thread. ShowMessageBox is the one call a
// worker makes itself; it returns when the box was closed. None of them may
// call back into the engine.

#include <cstdint>
#include <string>

#include "core/link_kind.h"
#include "core/run_events.h"

namespace tarnoset {

class RunView {
 public:
  virtual ~RunView() = default;

  // The sink that takes the events of a run on `kind`'s link, when this
  // view draws them itself; nullptr (the default) to have them drawn on the
  // worker. Asked when the view is bound, before the run.
  virtual RunEventSink* OwnRenderer(LinkKind kind) {
    (void)kind;
    return nullptr;
  }

  // The window's bound text fields. Setting one changes only the field;
  // Refresh copies all of them into the window at once.
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetElapsedText(const std::string& text) = 0;
  virtual void SetChipText(const std::string& text) = 0;
  virtual void Refresh() = 0;

  // The painted progress bar.
  virtual void SetBarPosition(int32_t position) = 0;  // 0..100
  virtual void SetBarColor(Rgb color) = 0;
  virtual void SetBarPercentText(bool on) = 0;
  virtual void SetBarText(const std::string& text) = 0;

  // A modal message box owned by the main window, with an OK button; returns
  // when it is closed.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;

  // The block grid: one header row, then one row per block.
  virtual void SetGridRows(int32_t rows) = 0;
  virtual int32_t GridRows() const = 0;
  virtual void SetGridColumns(int32_t columns) = 0;
  virtual void SetGridFixed(int32_t fixedRows, int32_t fixedColumns) = 0;
  virtual void SetGridForeground(Rgb color) = 0;
  virtual void SetGridCellText(int32_t row, int32_t column, const std::string& text) = 0;
  virtual void SetGridColumnWidth(int32_t column, int32_t twips) = 0;
  virtual void SetGridColumnAlignment(int32_t column, int32_t alignment) = 0;
  virtual void SetGridCellColor(int32_t row, int32_t column, Rgb color) = 0;
  virtual void SetGridTopRow(int32_t row) = 0;
  // Repaints the whole grid (after a fill).
  virtual void InvalidateGrid() = 0;

  // A line the engine writes to its open debug log. A window shows no log;
  // the CLI prints it as an event.
  virtual void LogLine(const std::string& text) { (void)text; }
};

// A view that shows nothing and keeps only the grid's row count: the base of
// a view that wants a few of the calls (a benchmark timing its status texts).
class SilentRunView : public RunView {
 public:
  void SetStatusText(const std::string&) override {}
  void SetElapsedText(const std::string&) override {}
  void SetChipText(const std::string&) override {}
  void Refresh() override {}
  void SetBarPosition(int32_t) override {}
  void SetBarColor(Rgb) override {}
  void SetBarPercentText(bool) override {}
  void SetBarText(const std::string&) override {}
  void ShowMessageBox(const std::string&, const std::string&) override {}
  void SetGridRows(int32_t rows) override { rows_ = rows; }
  int32_t GridRows() const override { return rows_; }
  void SetGridColumns(int32_t) override {}
  void SetGridFixed(int32_t, int32_t) override {}
  void SetGridForeground(Rgb) override {}
  void SetGridCellText(int32_t, int32_t, const std::string&) override {}
  void SetGridColumnWidth(int32_t, int32_t) override {}
  void SetGridColumnAlignment(int32_t, int32_t) override {}
  void SetGridCellColor(int32_t, int32_t, Rgb) override {}
  void SetGridTopRow(int32_t) override {}
  void InvalidateGrid() override {}

 private:
  int32_t rows_ = 0;
};

}  // namespace tarnoset
