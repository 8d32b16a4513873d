#include "core/block_grid.h"

#include "common/format.h"

namespace tarnoset {
namespace {

constexpr int32_t kColumns = 3;
constexpr int32_t kWidths[kColumns] = {960, 1480, 960};
constexpr const char* kHeaders[kColumns] = {"BLOCK", "ADDRESS", "STATUS"};
constexpr int32_t kCentred = 3;

// Row block + 1 must exist; the header row is not a block.
bool HasRow(const RunView& view, int32_t block) { return block >= 0 && block + 1 < view.GridRows(); }

}  // namespace

void ClearBlockGrid(RunView* view) {
  if (view == nullptr) return;
  view->SetGridColumns(0);
  view->SetGridRows(0);
  view->SetChipText("");
  view->Refresh();
}

void FillBlockGrid(RunView* view, int32_t blocks, int32_t blockSize) {
  if (view == nullptr) return;
  view->SetGridRows(blocks + 1);
  view->SetGridColumns(kColumns);
  view->SetGridFixed(1, 0);
  view->SetGridForeground(kGridTextColor);
  for (int32_t c = 0; c < kColumns; ++c) view->SetGridCellText(0, c, kHeaders[c]);
  for (int32_t c = 0; c < kColumns; ++c) {
    view->SetGridColumnWidth(c, kWidths[c]);
    view->SetGridColumnAlignment(c, kCentred);
  }
  for (int32_t b = 0; b < blocks; ++b) {
    view->SetGridCellText(b + 1, kBlockColumn, Format("%d", b));
    view->SetGridCellText(b + 1, kAddressColumn,
                          Format("0x%08X", static_cast<uint32_t>(b) * static_cast<uint32_t>(blockSize)));
    view->SetGridCellText(b + 1, kStatusColumn, "");
  }
  view->InvalidateGrid();
}

void SetBlockText(RunView* view, int32_t block, int32_t column, const std::string& text) {
  if (view == nullptr || !HasRow(*view, block) || column < 0 || column >= kColumns) return;
  view->SetGridCellText(block + 1, column, text);
}

void PaintBlockRow(RunView* view, int32_t block, Rgb color) {
  if (view == nullptr || !HasRow(*view, block)) return;
  for (int32_t c = 0; c < kColumns; ++c) view->SetGridCellColor(block + 1, c, color);
  view->SetGridTopRow(block <= 4 ? 1 : block - 3);
  view->Refresh();
}

}  // namespace tarnoset
