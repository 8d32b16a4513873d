#pragma once
// The cells of the window's block grid as the flash operations set them
// through the window's view: rows and columns counted with the fixed ones,
// a text and a background per cell, an alignment code per column. Each
// window toolkit keeps its grid's cells in one of these, in its own text and
// colour types, and only draws them.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnoset {

// The grid's alignment codes: 0..8 left/centre/right by top/centre/bottom
// (code / 3 across, code % 3 down), 9 general: a number to the right, text
// to the left, both centred down. A column starts general.
inline constexpr int kGridAlignGeneral = 9;

template <typename Text, typename Color>
class GridCells {
 public:
  struct Cell {
    Text text{};
    Color background{};  // the toolkit's "none" until a colour is set
  };

  explicit GridCells(Color none = Color{}) : none_(none) {}

  // Whether Resize(rows, columns) would leave the counts as they are
  // (negative counts are 0).
  bool SameSize(int rows, int columns) const { return std::max(rows, 0) == rows_ && std::max(columns, 0) == columns_; }
  // Changing a count keeps the cells that remain; new cells are empty, new
  // columns general.
  void Resize(int rows, int columns) {
    rows = std::max(rows, 0);
    columns = std::max(columns, 0);
    std::vector<Cell> cells(static_cast<size_t>(rows) * static_cast<size_t>(columns), Cell{Text{}, none_});
    for (int r = 0; r < std::min(rows, rows_); ++r) {
      for (int c = 0; c < std::min(columns, columns_); ++c)
        cells[Index(r, c, columns)] = std::move(cells_[Index(r, c, columns_)]);
    }
    cells_ = std::move(cells);
    rows_ = rows;
    columns_ = columns;
    alignments_.resize(static_cast<size_t>(columns), kGridAlignGeneral);
  }
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }

  void SetFixed(int fixedRows, int fixedColumns) {
    fixedRows_ = std::max(fixedRows, 0);
    fixedColumns_ = std::max(fixedColumns, 0);
  }
  int FixedRows() const { return fixedRows_; }
  int FixedColumns() const { return fixedColumns_; }
  // The fixed rows are drawn as one header row (the first); none when there
  // is no fixed row.
  int HeaderRows() const { return fixedRows_ > 0 && rows_ > 0 ? 1 : 0; }

  bool Valid(int row, int column) const { return row >= 0 && row < rows_ && column >= 0 && column < columns_; }
  // nullptr outside the grid.
  Cell* At(int row, int column) { return Valid(row, column) ? &cells_[Index(row, column, columns_)] : nullptr; }
  const Cell* At(int row, int column) const {
    return Valid(row, column) ? &cells_[Index(row, column, columns_)] : nullptr;
  }
  Text TextAt(int row, int column) const {
    const Cell* cell = At(row, column);
    return cell != nullptr ? cell->text : Text{};
  }
  Color BackgroundAt(int row, int column) const {
    const Cell* cell = At(row, column);
    return cell != nullptr ? cell->background : none_;
  }

  // False outside the grid's columns.
  bool SetAlignment(int column, int code) {
    if (column < 0 || column >= columns_) return false;
    alignments_[static_cast<size_t>(column)] = code;
    return true;
  }
  int Alignment(int column) const {
    return column >= 0 && column < columns_ ? alignments_[static_cast<size_t>(column)] : kGridAlignGeneral;
  }

 private:
  static size_t Index(int row, int column, int columns) {
    return static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
  }

  Color none_;
  int rows_ = 0;
  int columns_ = 0;
  int fixedRows_ = 0;
  int fixedColumns_ = 0;
  std::vector<Cell> cells_;
  std::vector<int> alignments_;
};

}  // namespace tarnoset
