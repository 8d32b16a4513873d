/*
 * Stands in for the window during a run. Each setter builds a ViewCall and hands it to Record with
 * a small function that applies the same change to the state, so the call log and the picture of
 * the window advance together under one mutex. Readers get copies, which stay valid while the
 * worker goes on. Waiters are woken after the change, and the hook runs last, outside the lock.
 */
#include "support/recording_view.h"

namespace tarnoset::test {
namespace {

ViewCall Call(std::string name, std::vector<int32_t> numbers = {}) {
  return ViewCall{std::move(name), std::move(numbers)};
}

ViewCall TextCall(std::string name, std::string text, std::vector<int32_t> numbers = {}) {
  ViewCall call{std::move(name), std::move(numbers)};
  // Set even for empty text, so that such a call still differs from one without text when
  // compared.
  call.hasText = true;
  call.text = std::move(text);
  return call;
}

std::vector<int32_t> Numbers(Rgb color) { return {color.red, color.green, color.blue}; }

bool OutsideGrid(const ViewState& state, int32_t row, int32_t column) {
  // In a grid of 2 rows and 3 columns, (1, 2) is inside and (2, 0) is outside. A new state has no
  // rows or columns, so the grid must be sized before cell writes take effect.
  return row < 0 || column < 0 || row >= state.gridRows || column >= state.gridColumns;
}

// A grid that shrinks loses the cells outside it, as the real grid does.
void DropCellsOutside(ViewState& state) {
  // The map key is the (row, column) pair. Going from 5 rows to 2 erases rows 2 to 4, and growing
  // again does not bring them back. Column widths and alignments are kept.
  const auto outside = [&](const auto& entry) { return OutsideGrid(state, entry.first.first, entry.first.second); };
  std::erase_if(state.cellTexts, outside);
  std::erase_if(state.cellColors, outside);
}

}  // namespace

std::string ViewCall::ToString() const {
  std::string out = name + "(";
  // Empty until a number has been written, so a lone text gets no leading comma: {1, 1} with "x"
  // gives "1, 1, x", and "x" alone gives "x".
  std::string separator;
  for (int32_t n : numbers) {
    out += separator + std::to_string(n);
    separator = ", ";
  }
  if (hasText) out += separator + text;
  if (name == "ShowMessageBox") out += ", " + caption;
  return out + ")";
}

std::string ViewState::CellText(int32_t row, int32_t column) const {
  // find leaves the map unchanged, where operator[] would add an empty cell. A dropped cell reads
  // like one never written.
  const auto it = cellTexts.find({row, column});
  return it == cellTexts.end() ? std::string() : it->second;
}

std::optional<Rgb> ViewState::CellColor(int32_t row, int32_t column) const {
  const auto it = cellColors.find({row, column});
  if (it == cellColors.end()) return std::nullopt;
  return it->second;
}

void RecordingView::SetCallHook(CallHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A call that has already copied the old hook may still run it after this returns.
  hook_ = std::move(hook);
}

ViewState RecordingView::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::vector<ViewCall> RecordingView::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingView::CallStrings() const {
  std::vector<std::string> out;
  for (const ViewCall& call : Calls()) out.push_back(call.ToString());
  return out;
}

std::vector<ViewCall> RecordingView::CallsNamed(const std::string& name) const {
  std::vector<ViewCall> out;
  // Calls() returns a copy, so moving elements out of it leaves the recorded list whole.
  for (ViewCall& call : Calls()) {
    if (call.name == name) out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::string> RecordingView::StatusTexts() const {
  std::vector<std::string> out;
  for (ViewCall& call : CallsNamed("SetStatusText")) out.push_back(std::move(call.text));
  return out;
}

void RecordingView::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The state stays: texts, cells, log lines, message boxes and counters carry over.
  calls_.clear();
}

bool RecordingView::WaitForCall(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The list is checked before the first sleep, so a call recorded earlier counts at once. A
  // prefix can match more than meant: "SetBarPosition(1" also fits position 10.
  return changed_.wait_for(lock, timeout, [&] {
    for (const ViewCall& call : calls_) {
      if (call.ToString().starts_with(prefix)) return true;
    }
    return false;
  });
}

void RecordingView::Record(ViewCall call, const std::function<void(ViewState&)>& change) {
  CallHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `change` runs with the mutex held and must not call this view's locking methods, or it would
    // deadlock.
    change(state_);
    calls_.push_back(call);
    // The hook is copied under the lock and run after it is released, so it can read State() or
    // Calls() and a concurrent SetCallHook cannot replace it midway.
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(call);
}

void RecordingView::SetStatusText(const std::string& text) {
  // Capturing by reference is enough here and in the other setters, because Record runs the
  // function before it returns.
  Record(TextCall("SetStatusText", text), [&](ViewState& s) { s.statusText = text; });
}

void RecordingView::SetElapsedText(const std::string& text) {
  Record(TextCall("SetElapsedText", text), [&](ViewState& s) { s.elapsedText = text; });
}

void RecordingView::SetChipText(const std::string& text) {
  Record(TextCall("SetChipText", text), [&](ViewState& s) { s.chipText = text; });
}

void RecordingView::Refresh() {
  Record(Call("Refresh"), [](ViewState& s) {
    // After text "A", Refresh and text "B", statusText is "B" while shownStatus is still "A". The
    // bar and grid setters need no Refresh.
    s.shownStatus = s.statusText;
    s.shownElapsed = s.elapsedText;
    s.shownChip = s.chipText;
    ++s.refreshes;
  });
}

void RecordingView::SetBarPosition(int32_t position) {
  Record(Call("SetBarPosition", {position}), [&](ViewState& s) { s.barPosition = position; });
}

void RecordingView::SetBarColor(Rgb color) {
  Record(Call("SetBarColor", Numbers(color)), [&](ViewState& s) { s.barColor = color; });
}

void RecordingView::SetBarPercentText(bool on) {
  Record(Call("SetBarPercentText", {on ? 1 : 0}), [&](ViewState& s) { s.barPercentText = on; });
}

void RecordingView::SetBarText(const std::string& text) {
  Record(TextCall("SetBarText", text), [&](ViewState& s) { s.barText = text; });
}

void RecordingView::ShowMessageBox(const std::string& text, const std::string& caption) {
  ViewCall call = TextCall("ShowMessageBox", text);
  call.caption = caption;
  // Returns at once without waiting for anyone to close the box, so a run goes straight on.
  Record(std::move(call), [&](ViewState& s) { s.messageBoxes.push_back({text, caption}); });
}

void RecordingView::SetGridRows(int32_t rows) {
  Record(Call("SetGridRows", {rows}), [&](ViewState& s) {
    s.gridRows = rows;
    // Done in the same locked step as the new size, so no reader sees cells outside the grid.
    DropCellsOutside(s);
  });
}

int32_t RecordingView::GridRows() const {
  // A query, so it takes the lock but leaves no entry in the call list.
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.gridRows;
}

void RecordingView::SetGridColumns(int32_t columns) {
  Record(Call("SetGridColumns", {columns}), [&](ViewState& s) {
    s.gridColumns = columns;
    DropCellsOutside(s);
  });
}

void RecordingView::SetGridFixed(int32_t fixedRows, int32_t fixedColumns) {
  Record(Call("SetGridFixed", {fixedRows, fixedColumns}), [&](ViewState& s) {
    s.gridFixedRows = fixedRows;
    s.gridFixedColumns = fixedColumns;
  });
}

void RecordingView::SetGridForeground(Rgb color) {
  Record(Call("SetGridForeground", Numbers(color)), [&](ViewState& s) { s.gridForeground = color; });
}

void RecordingView::SetGridCellText(int32_t row, int32_t column, const std::string& text) {
  Record(TextCall("SetGridCellText", text, {row, column}), [&](ViewState& s) {
    if (OutsideGrid(s, row, column)) {
      ++s.outOfGridWrites;
      // Leaves only the lambda; Record still lists the call.
      return;
    }
    s.cellTexts[{row, column}] = text;
  });
}

void RecordingView::SetGridColumnWidth(int32_t column, int32_t twips) {
  // The column is not checked against the grid, so a width may be set before the columns exist and
  // does not count as an outside write.
  Record(Call("SetGridColumnWidth", {column, twips}), [&](ViewState& s) { s.columnWidths[column] = twips; });
}

void RecordingView::SetGridColumnAlignment(int32_t column, int32_t alignment) {
  Record(Call("SetGridColumnAlignment", {column, alignment}),
         [&](ViewState& s) { s.columnAlignments[column] = alignment; });
}

void RecordingView::SetGridCellColor(int32_t row, int32_t column, Rgb color) {
  std::vector<int32_t> numbers{row, column, color.red, color.green, color.blue};
  Record(Call("SetGridCellColor", std::move(numbers)), [&](ViewState& s) {
    if (OutsideGrid(s, row, column)) {
      ++s.outOfGridWrites;
      return;
    }
    s.cellColors[{row, column}] = color;
  });
}

void RecordingView::SetGridTopRow(int32_t row) {
  Record(Call("SetGridTopRow", {row}), [&](ViewState& s) { s.gridTopRow = row; });
}

void RecordingView::InvalidateGrid() {
  Record(Call("InvalidateGrid"), [](ViewState& s) { ++s.gridInvalidations; });
}

void RecordingView::LogLine(const std::string& text) {
  Record(TextCall("LogLine", text), [&](ViewState& s) { s.logLines.push_back(text); });
}

}  // namespace tarnoset::test
