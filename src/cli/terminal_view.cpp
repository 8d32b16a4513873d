#include "cli/terminal_view.h"

#include "cli/json_output.h"
#include "cli/line_board.h"
#include "common/printable.h"
#include "run/english_texts.h"

namespace tarnoset {
namespace {

Json RgbJson(Rgb c) { return Json::array({c.red, c.green, c.blue}); }

}  // namespace

// Widget events exist in JSON mode alone; folding json into the flag here lets the methods below
// test widgetEvents_ by itself.
TerminalView::TerminalView(bool json, bool widgetEvents, std::FILE* out, std::FILE* err)
    : json_(json), widgetEvents_(json && widgetEvents), out_(out), err_(err) {}

void TerminalView::SetHandset(const std::string& handset, LineBoard* board, size_t row) {
  handset_ = handset;
  board_ = board;
  row_ = row;
}

void TerminalView::TextLine(std::FILE* stream, const std::string& systemText) {
  const std::string text = english_ ? InEnglish(systemText) : systemText;
  if (board_ != nullptr) {
    board_->Set(row_, PrintableText(text));
    return;
  }
  if (BeforeLine) BeforeLine();
  // Status and message texts may hold a handset's or a file's names.
  const std::string line = (handset_.empty() ? "" : "[" + PrintableText(handset_) + "] ") + PrintableLines(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void TerminalView::SetStatusText(const std::string& text) { status_ = text; }

void TerminalView::SetElapsedText(const std::string& text) {
  if (widgetEvents_) PrintJsonLine(out_, Json{{"event", "elapsed"}, {"text", text}}, handset_);
}

void TerminalView::SetChipText(const std::string& text) { chip_ = text; }

void TerminalView::Refresh() {
  // A window shows its fields at a refresh: so do we, once per change.
  if (status_ != printedStatus_) {
    // Remembered even when nothing is printed: in text mode "A", then "", then "A" over three
    // refreshes prints "A" twice, since the empty text counts as a change.
    printedStatus_ = status_;
    if (json_) {
      PrintJsonLine(out_, Json{{"event", "status"}, {"text", status_}}, handset_);
    } else if (!status_.empty()) {
      TextLine(out_, status_);
    }
  }
  if (chip_ != printedChip_) {
    printedChip_ = chip_;
    if (json_) {
      PrintJsonLine(out_, Json{{"event", "chip"}, {"text", chip_}}, handset_);
    } else if (!chip_.empty()) {
      TextLine(out_, "chip ID:" + chip_);
    }
  }
}

void TerminalView::SetBarPosition(int32_t position) {
  if (widgetEvents_) PrintJsonLine(out_, Json{{"event", "progress"}, {"position", position}}, handset_);
}

void TerminalView::SetBarColor(Rgb color) {
  if (widgetEvents_) PrintJsonLine(out_, Json{{"event", "bar_color"}, {"rgb", RgbJson(color)}}, handset_);
}

void TerminalView::SetBarPercentText(bool on) {
  if (widgetEvents_) PrintJsonLine(out_, Json{{"event", "percent_text"}, {"on", on}}, handset_);
}

void TerminalView::SetBarText(const std::string& text) {
  if (widgetEvents_) PrintJsonLine(out_, Json{{"event", "bar_text"}, {"text", text}}, handset_);
}

void TerminalView::ShowMessageBox(const std::string& text, const std::string& caption) {
  if (json_) {
    PrintJsonLine(out_, Json{{"event", "message_box"}, {"text", text}, {"caption", caption}}, handset_);
  } else {
    TextLine(err_, "[" + caption + "] " + text);
  }
}

void TerminalView::SetGridRows(int32_t rows) {
  // A negative count is treated as zero. Zero clears the grid and abandons a fill in progress; a
  // positive count prints nothing yet, as the fill is reported by InvalidateGrid.
  rows_ = rows < 0 ? 0 : rows;
  if (rows_ == 0) {
    filling_ = false;
    if (json_) PrintJsonLine(out_, Json{{"event", "grid_clear"}}, handset_);
  } else {
    filling_ = true;
  }
}

void TerminalView::SetGridColumns(int32_t columns) { columns_ = columns < 0 ? 0 : columns; }

void TerminalView::SetGridCellText(int32_t row, int32_t column, const std::string& text) {
  // Row 0 is not a block, so events carry row - 1: with 1025 rows, rows 1 to 1024 become blocks 0
  // to 1023.
  if (row <= 0 || row >= rows_ || column < 0 || column >= columns_) return;
  if (!filling_ && widgetEvents_) {
    PrintJsonLine(out_, Json{{"event", "block_text"}, {"block", row - 1}, {"column", column}, {"text", text}},
                  handset_);
  }
}

void TerminalView::SetGridCellColor(int32_t row, int32_t column, Rgb color) {
  if (row <= 0 || row >= rows_ || column < 0 || column >= columns_) return;
  // The three cells of a row are painted in turn: one event per row.
  if (column != 0) return;
  if (widgetEvents_)
    PrintJsonLine(out_, Json{{"event", "block_color"}, {"block", row - 1}, {"rgb", RgbJson(color)}}, handset_);
}

void TerminalView::InvalidateGrid() {
  // Only the first call after SetGridRows reports a fill; later repaints find filling_ false and
  // stay silent.
  if (filling_ && json_)
    PrintJsonLine(out_, Json{{"event", "grid_fill"}, {"blocks", rows_ > 0 ? rows_ - 1 : 0}}, handset_);
  filling_ = false;
}

void TerminalView::LogLine(const std::string& text) {
  // The log's lines carry their own line breaks; text mode leaves them to
  // dl_log.txt (--debug).
  if (json_) PrintJsonLine(out_, Json{{"event", "log"}, {"text", text}}, handset_);
}

}  // namespace tarnoset
