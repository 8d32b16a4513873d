/*
 * Keeps the chip grid's cells in one store and shows them through a table model and its view.
 * Callers count rows from the top with the fixed ones included; the view's rows start below the
 * header rows, so each access is shifted by HeaderRows(). Changes of shape reset the model, while
 * changes to a cell or column announce just the range they touch. The header row reaches the
 * screen through headerData, and its visibility is settled again after each model reset.
 */
#include "app/block_grid_widget.h"

#include <QHeaderView>
#include <QScrollBar>
#include <algorithm>

namespace tarnoset {
namespace {

// A twip is a twentieth of a point, and an inch has 72 points.
constexpr int kTwipsPerInch = 1440;

}  // namespace

BlockGridModel::BlockGridModel(QObject* parent) : QAbstractTableModel(parent) {}

void BlockGridModel::SetRows(int rows) {
  if (grid_.SameSize(rows, grid_.Columns())) return;
  beginResetModel();
  grid_.Resize(rows, grid_.Columns());
  endResetModel();
}

void BlockGridModel::SetColumns(int columns) {
  if (grid_.SameSize(grid_.Rows(), columns)) return;
  beginResetModel();
  grid_.Resize(grid_.Rows(), columns);
  endResetModel();
}

// The number of fixed rows shifts the mapping between grid rows and view rows, so the view must
// read everything again.
void BlockGridModel::SetFixed(int fixedRows, int fixedColumns) {
  if (fixedRows == grid_.FixedRows() && fixedColumns == grid_.FixedColumns()) return;
  beginResetModel();
  grid_.SetFixed(fixedRows, fixedColumns);
  endResetModel();
}

// The guard keeps index() from being asked for row or column -1 in an empty grid.
void BlockGridModel::SetForeground(const QColor& color) {
  foreground_ = color;
  if (rowCount() > 0 && Columns() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, Columns() - 1));
}

void BlockGridModel::SetColumnAlignment(int column, int alignment) {
  if (!grid_.SetAlignment(column, alignment)) return;
  if (rowCount() > 0) emit dataChanged(index(0, column), index(rowCount() - 1, column));
}

// A header cell has no model index, so its change is announced as header data. Coordinates outside
// the grid are ignored.
void BlockGridModel::SetCellText(int row, int column, const QString& text) {
  auto* cell = grid_.At(row, column);
  if (cell == nullptr) return;
  cell->text = text;
  if (row < grid_.HeaderRows()) {
    emit headerDataChanged(Qt::Horizontal, column, column);
  } else {
    const QModelIndex i = index(ModelRow(row), column);
    emit dataChanged(i, i, {Qt::DisplayRole});
  }
}

// A header cell's colour is stored without a signal, since headerData returns no background.
void BlockGridModel::SetCellColor(int row, int column, const QColor& color) {
  auto* cell = grid_.At(row, column);
  if (cell == nullptr) return;
  cell->background = color;
  if (row >= grid_.HeaderRows()) {
    const QModelIndex i = index(ModelRow(row), column);
    emit dataChanged(i, i, {Qt::BackgroundRole});
  }
}

QString BlockGridModel::CellText(int row, int column) const { return grid_.TextAt(row, column); }

QColor BlockGridModel::CellColor(int row, int column) const { return grid_.BackgroundAt(row, column); }

int BlockGridModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return grid_.Rows() - grid_.HeaderRows();
}

int BlockGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : grid_.Columns(); }

// Codes run down the columns of a 3 by 3 field: code / 3 gives the horizontal place, code % 3 the
// vertical. Code 5 is centre (1) and bottom (2). General alignment turns "12" into 7, right and
// middle, and other text into 1, left and middle, which also stands in for codes out of range.
QVariant BlockGridModel::Alignment(int column, const QString& text) const {
  int code = grid_.Alignment(column);
  if (code == kGridAlignGeneral) {
    bool number = false;
    text.toDouble(&number);
    code = number ? 7 : 1;
  }
  if (code < 0 || code > 8) code = 1;
  static const Qt::Alignment kHorizontal[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
  static const Qt::Alignment kVertical[] = {Qt::AlignTop, Qt::AlignVCenter, Qt::AlignBottom};
  return QVariant::fromValue(kHorizontal[code / 3] | kVertical[code % 3]);
}

QVariant BlockGridModel::data(const QModelIndex& index, int role) const {
  const int row = GridRow(index.row());
  const int column = index.column();
  const auto* found = index.isValid() ? grid_.At(row, column) : nullptr;
  if (found == nullptr) return QVariant();
  const auto& cell = *found;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return cell.text;
    // An empty value leaves the cell to the view's own background.
    case Qt::BackgroundRole: return cell.background.isValid() ? QVariant(cell.background) : QVariant();
    case Qt::ForegroundRole: return foreground_;
    case Qt::TextAlignmentRole: return Alignment(column, cell.text);
    default: return QVariant();
  }
}

QVariant BlockGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || grid_.HeaderRows() == 0 || !grid_.Valid(0, section)) return QVariant();
  if (role == Qt::DisplayRole) return grid_.TextAt(0, section);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignHCenter | Qt::AlignVCenter);
  return QVariant();
}

BlockGridWidget::BlockGridWidget(QWidget* parent) : QTableView(parent) {
  setModel(&model_);
  verticalHeader()->hide();
  // Fixed row heights: the view never measures 16 385 rows.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setHighlightSections(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setFocusPolicy(Qt::NoFocus);
  // SetFixed ends in a reset, so this is where the header appears or goes.
  connect(&model_, &QAbstractItemModel::modelReset, this,
          [this] { horizontalHeader()->setVisible(model_.FixedRows() > 0); });
}

// The column must exist already. At 96 dpi, 1500 twips give 1500 * 96 / 1440 = 100 pixels;
// fractions are cut off.
void BlockGridWidget::SetColumnWidthTwips(int column, int twips) {
  if (column < 0 || column >= model_.Columns()) return;
  setColumnWidth(column, twips * logicalDpiX() / kTwipsPerInch);
}

// Fixed rows map below 0 and are ignored. The scroll bar stops at its maximum, so a row near the
// end may show lower than the top.
void BlockGridWidget::SetTopRow(int row) {
  const int modelRow = model_.ModelRow(row);
  if (modelRow < 0 || modelRow >= model_.rowCount()) return;
  // Row heights are fixed: the scroll position of a row is its number.
  verticalScrollBar()->setValue(modelRow);
}

int BlockGridWidget::TopRow() const {
  const int modelRow = rowAt(0);
  return modelRow < 0 ? -1 : model_.GridRow(modelRow);
}

// The cells are painted on the viewport, so that is the widget to update; the repaint comes later,
// from the event loop.
void BlockGridWidget::InvalidateAll() { viewport()->update(); }

}  // namespace tarnoset
