#pragma once
// The chip-information grid: a table of rows and columns whose counts, cell
// texts, cell backgrounds, column widths (in twips) and alignments the
// flash operations set through the window's view, and which scrolls to a
// row. The first fixed row is the header; it stays in place while the
// blocks scroll below it.
//
// The model holds every cell itself (16 385 rows of 3 cells for the largest
// chips); the view asks only for the rows on screen.

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <QTableView>

#include "ui/grid_cells.h"

namespace tarnoset {

class BlockGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit BlockGridModel(QObject* parent = nullptr);

  // The grid's own coordinates: rows and columns include the fixed ones.
  // Changing a count keeps the cells that remain.
  void SetRows(int rows);
  int Rows() const { return grid_.Rows(); }
  void SetColumns(int columns);
  int Columns() const { return grid_.Columns(); }
  void SetFixed(int fixedRows, int fixedColumns);
  int FixedRows() const { return grid_.FixedRows(); }
  void SetForeground(const QColor& color);
  QColor Foreground() const { return foreground_; }
  // FlexGrid alignment codes: 0..8 left/centre/right by top/centre/bottom,
  // 9 general (text left, numbers right).
  void SetColumnAlignment(int column, int alignment);
  void SetCellText(int row, int column, const QString& text);
  void SetCellColor(int row, int column, const QColor& color);
  QString CellText(int row, int column) const;
  // Invalid when the cell has no background of its own.
  QColor CellColor(int row, int column) const;

  // The grid row shown at model row `modelRow` (fixed rows lie above the model).
  int GridRow(int modelRow) const { return modelRow + grid_.HeaderRows(); }
  int ModelRow(int gridRow) const { return gridRow - grid_.HeaderRows(); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QVariant Alignment(int column, const QString& text) const;

  GridCells<QString, QColor> grid_;
  QColor foreground_{Qt::black};
};

class BlockGridWidget : public QTableView {
  Q_OBJECT
 public:
  explicit BlockGridWidget(QWidget* parent = nullptr);

  BlockGridModel& Model() { return model_; }
  const BlockGridModel& Model() const { return model_; }

  void SetColumnWidthTwips(int column, int twips);
  // Scrolls so that grid row `row` is the first row below the fixed ones.
  void SetTopRow(int row);
  // The grid row at the top of the scrolled area (-1 when empty).
  int TopRow() const;
  // Repaints every visible cell.
  void InvalidateAll();

 private:
  BlockGridModel model_;
};

}  // namespace tarnoset
