#include "cli/terminal_view.h"

#include <nlohmann/json.hpp>

namespace tarnoset {
namespace {

using JsonValue = nlohmann::ordered_json;

std::string Dump(const JsonValue& json) { return json.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

JsonValue RgbJson(Rgb c) { return JsonValue::array({c.red, c.green, c.blue}); }

}  // namespace

std::string JsonString(const std::string& text) { return Dump(JsonValue(text)); }

TerminalView::TerminalView(bool json, std::FILE* out, std::FILE* err) : json_(json), out_(out), err_(err) {}

void TerminalView::Line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void TerminalView::PrintJson(const std::string& objectText) {
  if (json_) Line(out_, objectText);
}

std::string TerminalView::CellText(int32_t row, int32_t column) const {
  const auto it = cells_.find({row, column});
  return it == cells_.end() ? std::string() : it->second;
}

void TerminalView::SetStatusText(const std::string& text) { status_ = text; }

void TerminalView::SetElapsedText(const std::string& text) {
  if (json_) Line(out_, Dump(JsonValue{{"event", "elapsed"}, {"text", text}}));
  if (OnElapsed) OnElapsed(text);
}

void TerminalView::SetChipText(const std::string& text) { chip_ = text; }

void TerminalView::Refresh() {
  // A window shows its fields at a refresh: so do we, once per change.
  if (status_ != printedStatus_) {
    printedStatus_ = status_;
    if (json_) {
      Line(out_, Dump(JsonValue{{"event", "status"}, {"text", status_}}));
    } else if (!status_.empty()) {
      Line(out_, status_);
    }
  }
  if (chip_ != printedChip_) {
    printedChip_ = chip_;
    if (json_) {
      Line(out_, Dump(JsonValue{{"event", "chip"}, {"text", chip_}}));
    } else if (!chip_.empty()) {
      Line(out_, "chip ID:" + chip_);
    }
  }
}

void TerminalView::SetBarPosition(int32_t position) {
  if (json_) Line(out_, Dump(JsonValue{{"event", "progress"}, {"position", position}}));
  if (OnProgress) OnProgress(position);
}

void TerminalView::SetBarColor(Rgb color) {
  if (json_) Line(out_, Dump(JsonValue{{"event", "bar_color"}, {"rgb", RgbJson(color)}}));
}

void TerminalView::SetBarPercentText(bool on) {
  if (json_) Line(out_, Dump(JsonValue{{"event", "percent_text"}, {"on", on}}));
}

void TerminalView::SetBarText(const std::string& text) {
  if (json_) Line(out_, Dump(JsonValue{{"event", "bar_text"}, {"text", text}}));
}

void TerminalView::ShowMessageBox(const std::string& text, const std::string& caption) {
  if (json_) {
    Line(out_, Dump(JsonValue{{"event", "message_box"}, {"text", text}, {"caption", caption}}));
  } else {
    Line(err_, "[" + caption + "] " + text);
  }
}

void TerminalView::SetGridRows(int32_t rows) {
  rows_ = rows < 0 ? 0 : rows;
  std::erase_if(cells_, [this](const auto& cell) { return cell.first.first >= rows_; });
  std::erase_if(rowColors_, [this](const auto& row) { return row.first + 1 >= rows_; });
  if (rows_ == 0) {
    filling_ = false;
    if (json_) Line(out_, Dump(JsonValue{{"event", "grid_clear"}}));
  } else {
    filling_ = true;
  }
}

void TerminalView::SetGridColumns(int32_t columns) {
  columns_ = columns < 0 ? 0 : columns;
  std::erase_if(cells_, [this](const auto& cell) { return cell.first.second >= columns_; });
}

void TerminalView::SetGridCellText(int32_t row, int32_t column, const std::string& text) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  cells_[{row, column}] = text;
  if (!filling_ && json_ && row > 0) {
    Line(out_, Dump(JsonValue{{"event", "block_text"}, {"block", row - 1}, {"column", column}, {"text", text}}));
  }
}

void TerminalView::SetGridCellColor(int32_t row, int32_t column, Rgb color) {
  if (row <= 0 || row >= rows_ || column < 0 || column >= columns_) return;
  const int32_t block = row - 1;
  // The three cells of a row are painted in turn: one event per row.
  if (column != 0) return;
  rowColors_[block] = color;
  if (json_) Line(out_, Dump(JsonValue{{"event", "block_color"}, {"block", block}, {"rgb", RgbJson(color)}}));
}

void TerminalView::InvalidateGrid() {
  if (filling_ && json_) Line(out_, Dump(JsonValue{{"event", "grid_fill"}, {"blocks", rows_ > 0 ? rows_ - 1 : 0}}));
  filling_ = false;
}

void TerminalView::LogLine(const std::string& text) {
  // The log's lines carry their own line breaks; text mode leaves them to
  // dl_log.txt (--debug).
  if (json_) Line(out_, Dump(JsonValue{{"event", "log"}, {"text", text}}));
}

}  // namespace tarnoset
