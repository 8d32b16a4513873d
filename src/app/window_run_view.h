#pragma once
// The main window as the engine's view. Every call comes from the run's
// worker thread and is carried out on the window's thread; the worker waits
// until it is done, so each report is on screen before the run goes on.
// Called on the window's thread itself, a call runs at once.

#include "core/run_view.h"

namespace tarnoset {

class MainDialog;

class WindowRunView : public RunView {
 public:
  explicit WindowRunView(MainDialog& window) : window_(window) {}

  void SetStatusText(const std::string& text) override;
  void SetElapsedText(const std::string& text) override;
  void SetChipText(const std::string& text) override;
  void Refresh() override;

  void SetBarPosition(int32_t position) override;
  void SetBarColor(Rgb color) override;
  void SetBarPercentText(bool on) override;
  void SetBarText(const std::string& text) override;

  void ShowMessageBox(const std::string& text, const std::string& caption) override;

  void SetGridRows(int32_t rows) override;
  int32_t GridRows() const override;
  void SetGridColumns(int32_t columns) override;
  void SetGridFixed(int32_t fixedRows, int32_t fixedColumns) override;
  void SetGridForeground(Rgb color) override;
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override;
  void SetGridColumnWidth(int32_t column, int32_t twips) override;
  void SetGridColumnAlignment(int32_t column, int32_t alignment) override;
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override;
  void SetGridTopRow(int32_t row) override;
  void InvalidateGrid() override;

 private:
  MainDialog& window_;
};

}  // namespace tarnoset
