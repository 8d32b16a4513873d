#pragma once
// The CLI's RunView: the texts a window would show, printed on a terminal.
// Text mode prints each new status text, the chip text and message boxes as
// they come; JSON mode prints one object per event on its own line:
//
//   {"event":"status","text":"请打开手机！"}
//   {"event":"chip","text":" EC, A1"}
//   {"event":"message_box","text":"...","caption":"Tarnoset"}
//   {"event":"grid_fill","blocks":1024}    {"event":"grid_clear"}
//   {"event":"log","text":"%08X: Write data\n"}   (with --debug)
//
// With `widgetEvents` (--json --debug) the widget calls follow as well:
//   {"event":"progress","position":6}      {"event":"bar_color","rgb":[0,0,255]}
//   {"event":"percent_text","on":true}     {"event":"elapsed","text":"3秒"}
//   {"event":"block_text","block":5,"column":2,"text":"NG"}
//   {"event":"block_color","block":5,"rgb":[200,20,20]}
//
// The widget calls are the window's picture of the typed run events, drawn
// by RunPicture (core/run_picture.h) as the window draws it; the phases,
// bytes and block outcomes themselves are printed by run_printer.h. The
// engine's worker thread makes every call.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/run_view.h"

namespace tarnoset {

class LineBoard;

class TerminalView : public RunView {
 public:
  // `out`: where events go (stdout); message boxes in text mode go to `err`.
  TerminalView(bool json, bool widgetEvents, std::FILE* out, std::FILE* err);

  // Called before a line is printed in text mode, so that a progress line
  // can end first.
  std::function<void()> BeforeLine;

  // In a run on several handsets: JSON objects carry `handset`, text lines
  // start with it, and on a terminal they go to `row` of `board` instead.
  void SetHandset(const std::string& handset, LineBoard* board, size_t row);
  // Text mode shows the system's texts in English (InEnglish); JSON keeps
  // them as they are.
  void SetEnglish(bool english) { english_ = english; }

  const std::string& LastStatus() const { return status_; }
  const std::string& ChipText() const { return chip_; }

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
  int32_t GridRows() const override { return rows_; }
  void SetGridColumns(int32_t columns) override;
  void SetGridFixed(int32_t, int32_t) override {}
  void SetGridForeground(Rgb) override {}
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override;
  void SetGridColumnWidth(int32_t, int32_t) override {}
  void SetGridColumnAlignment(int32_t, int32_t) override {}
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override;
  void SetGridTopRow(int32_t) override {}
  void InvalidateGrid() override;
  void LogLine(const std::string& text) override;

 private:
  void TextLine(std::FILE* stream, const std::string& text);

  bool json_;
  bool widgetEvents_;
  bool english_ = false;
  std::FILE* out_;
  std::FILE* err_;
  std::string status_;
  std::string printedStatus_;
  std::string chip_;
  std::string printedChip_;
  int32_t rows_ = 0;
  int32_t columns_ = 0;
  // Between SetGridRows and InvalidateGrid the grid is being filled: its
  // cells are not events of their own.
  bool filling_ = false;
  std::string handset_;
  LineBoard* board_ = nullptr;
  size_t row_ = 0;
};

}  // namespace tarnoset
