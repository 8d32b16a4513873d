#pragma once
// A RunView for tests: records every call in order with its arguments and
// keeps what a window would show. Safe to use from the run's worker while the
// test thread reads it or waits on it.
//
//   RecordingView view;
//   engine.BindView(&view);
//   ... run ...
//   EXPECT_EQ(view.State().shownStatus, "连接手机失败！");
//   EXPECT_THAT(view.CallStrings(), Contains("SetBarColor(255, 0, 0)"));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/run_view.h"

namespace tarnoset::test {

// One call of the view: the function's name, its number arguments in order
// (an Rgb as its three bytes, a bool as 0 or 1) and its text arguments.
struct ViewCall {
  std::string name;
  std::vector<int32_t> numbers;
  bool hasText = false;
  std::string text;
  std::string caption;  // ShowMessageBox only

  // Numbers first, then the texts: "SetBarColor(255, 0, 0)", "Refresh()",
  // "SetStatusText(请打开手机！)", "SetElapsedText()",
  // "SetGridCellText(1, 1, 0x00000000)", "ShowMessageBox(text, Tarnoset)".
  std::string ToString() const;
  friend bool operator==(const ViewCall&, const ViewCall&) = default;
};

struct ShownMessageBox {
  std::string text;
  std::string caption;
  friend bool operator==(const ShownMessageBox&, const ShownMessageBox&) = default;
};

// What the window holds after the calls so far.
struct ViewState {
  // The bound text fields as last set, and what the controls show: the
  // fields as of the last Refresh.
  std::string statusText;
  std::string elapsedText;
  std::string chipText;
  std::string shownStatus;
  std::string shownElapsed;
  std::string shownChip;
  int refreshes = 0;

  int32_t barPosition = 0;
  Rgb barColor{};
  bool barPercentText = false;
  std::string barText;

  int32_t gridRows = 0;
  int32_t gridColumns = 0;
  int32_t gridFixedRows = 0;
  int32_t gridFixedColumns = 0;
  Rgb gridForeground{};
  int32_t gridTopRow = 0;
  int gridInvalidations = 0;
  // Every text the engine wrote to its log, in order.
  std::vector<std::string> logLines;
  // Cells by (row, column). Shrinking the grid drops the cells outside it.
  std::map<std::pair<int32_t, int32_t>, std::string> cellTexts;
  std::map<std::pair<int32_t, int32_t>, Rgb> cellColors;
  std::map<int32_t, int32_t> columnWidths;      // twips, by column
  std::map<int32_t, int32_t> columnAlignments;  // by column
  // Cell writes outside the grid's rows and columns (a real grid refuses
  // them); they are recorded as calls but change no cell.
  int outOfGridWrites = 0;

  std::vector<ShownMessageBox> messageBoxes;

  // "" for a cell never written.
  std::string CellText(int32_t row, int32_t column) const;
  // The cell's background, or nullopt when it was never painted.
  std::optional<Rgb> CellColor(int32_t row, int32_t column) const;
};

class RecordingView : public RunView {
 public:
  // Runs after each call is recorded, on the caller's thread, with no lock
  // held: a test may act at a chosen point of a run (request a stop when a
  // status text appears). It must not call back into this view's setters.
  using CallHook = std::function<void(const ViewCall&)>;

  void SetCallHook(CallHook hook);

  ViewState State() const;
  std::vector<ViewCall> Calls() const;
  // Calls() as ToString() texts.
  std::vector<std::string> CallStrings() const;
  // The calls of one function, in order.
  std::vector<ViewCall> CallsNamed(const std::string& name) const;
  // Every text the status line was set to, in order.
  std::vector<std::string> StatusTexts() const;
  void ClearCalls();

  // Waits until a call whose ToString() starts with `prefix` has been
  // recorded (since the last ClearCalls). False when `timeout` passed first.
  bool WaitForCall(const std::string& prefix, std::chrono::milliseconds timeout) const;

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
  void LogLine(const std::string& text) override;

 private:
  // Records `call` after `change` has updated the state under the lock, then
  // wakes waiters and runs the hook.
  void Record(ViewCall call, const std::function<void(ViewState&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ViewState state_;
  std::vector<ViewCall> calls_;
  CallHook hook_;
};

}  // namespace tarnoset::test
