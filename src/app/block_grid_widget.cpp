/*
 * Shows a table of coloured text cells whose first row can be split off as the view's horizontal
 * header. Setters take grid coordinates, which count that header row; the model keeps the cells
 * row by row in one vector and converts to Qt's model rows, which are one lower while a header is
 * shown. A change of size or fixed rows resets the model, and the widget answers the reset by
 * showing or hiding its header. Smaller changes emit signals for the cells or header section
 * concerned.
 */
#include "app/block_grid_widget.h"

#include <QHeaderView>
#include <QScrollBar>
#include <algorithm>

namespace tarnoset {
namespace {

constexpr int kTwipsPerInch = 1440;
constexpr int kAlignGeneral = 9;

}  // namespace

BlockGridModel::BlockGridModel(QObject* parent) : QAbstractTableModel(parent) {}

void BlockGridModel::Resize(int rows, int columns) {
  rows = std::max(rows, 0);
  columns = std::max(columns, 0);
  if (rows == rows_ && columns == columns_) return;
  beginResetModel();
  // The new vector is filled while rows_ and columns_ still hold the old size, because At()
  // computes the old offsets from them. Growing from 2 to 3 columns moves cell (1, 0) from offset
  // 2 to offset 3.
  std::vector<Cell> cells(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < std::min(rows, rows_); ++r) {
    for (int c = 0; c < std::min(columns, columns_); ++c) {
      cells[static_cast<size_t>(r) * columns + c] = std::move(At(r, c));
    }
  }
  cells_ = std::move(cells);
  rows_ = rows;
  columns_ = columns;
  // Columns that remain keep their alignment; new ones start as general.
  alignments_.resize(static_cast<size_t>(columns), kAlignGeneral);
  endResetModel();
}

void BlockGridModel::SetRows(int rows) { Resize(rows, columns_); }
void BlockGridModel::SetColumns(int columns) { Resize(rows_, columns); }

void BlockGridModel::SetFixed(int fixedRows, int fixedColumns) {
  if (fixedRows == fixedRows_ && fixedColumns == fixedColumns_) return;
  beginResetModel();
  fixedRows_ = std::max(fixedRows, 0);
  fixedColumns_ = std::max(fixedColumns, 0);
  endResetModel();
}

void BlockGridModel::SetForeground(const QColor& color) {
  foreground_ = color;
  if (rowCount() > 0 && columns_ > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columns_ - 1));
}

void BlockGridModel::SetColumnAlignment(int column, int alignment) {
  if (column < 0 || column >= columns_) return;
  alignments_[static_cast<size_t>(column)] = alignment;
  if (rowCount() > 0) emit dataChanged(index(0, column), index(rowCount() - 1, column));
}

void BlockGridModel::SetCellText(int row, int column, const QString& text) {
  if (!Valid(row, column)) return;
  At(row, column).text = text;
  // The header row has no model index, so its change is announced through the header signal.
  if (row < HeaderRows()) {
    emit headerDataChanged(Qt::Horizontal, column, column);
  } else {
    const QModelIndex i = index(ModelRow(row), column);
    emit dataChanged(i, i, {Qt::DisplayRole});
  }
}

void BlockGridModel::SetCellColor(int row, int column, const QColor& color) {
  if (!Valid(row, column)) return;
  At(row, column).background = color;
  // headerData() supplies no background, so a colour given to the header row is stored without a
  // signal.
  if (row >= HeaderRows()) {
    const QModelIndex i = index(ModelRow(row), column);
    emit dataChanged(i, i, {Qt::BackgroundRole});
  }
}

QString BlockGridModel::CellText(int row, int column) const {
  return Valid(row, column) ? At(row, column).text : QString();
}

QColor BlockGridModel::CellColor(int row, int column) const {
  return Valid(row, column) ? At(row, column).background : QColor();
}

int BlockGridModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return rows_ - HeaderRows();
}

int BlockGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

// General alignment is settled by the text: "12" parses as a number and becomes code 7, while
// words or an empty cell become code 1. Code 7 then splits into 7 / 3 = 2, right, and 7 % 3 = 1,
// vertically centred. Stored codes outside 0 to 9 are shown as code 1.
QVariant BlockGridModel::Alignment(int column, const QString& text) const {
  int code = alignments_[static_cast<size_t>(column)];
  if (code == kAlignGeneral) {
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
  if (!index.isValid() || !Valid(row, column)) return QVariant();
  const Cell& cell = At(row, column);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return cell.text;
    case Qt::BackgroundRole: return cell.background.isValid() ? QVariant(cell.background) : QVariant();
    case Qt::ForegroundRole: return foreground_;
    case Qt::TextAlignmentRole: return Alignment(column, cell.text);
    default: return QVariant();
  }
}

QVariant BlockGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || HeaderRows() == 0 || section < 0 || section >= columns_) return QVariant();
  // Grid row 0 alone feeds the header, however many fixed rows were set.
  if (role == Qt::DisplayRole) return At(0, section).text;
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
  connect(&model_, &QAbstractItemModel::modelReset, this,
          [this] { horizontalHeader()->setVisible(model_.FixedRows() > 0); });
}

void BlockGridWidget::SetColumnWidthTwips(int column, int twips) {
  if (column < 0 || column >= model_.Columns()) return;
  // Multiplying before dividing keeps the precision: 1500 twips at 96 dpi give 1500 * 96 / 1440 =
  // 100 pixels.
  setColumnWidth(column, twips * logicalDpiX() / kTwipsPerInch);
}

void BlockGridWidget::SetTopRow(int row) {
  const int modelRow = model_.ModelRow(row);
  // With a header shown, grid row 0 maps to model row -1 and is ignored, like a row past the end.
  if (modelRow < 0 || modelRow >= model_.rowCount()) return;
  // Row heights are fixed: the scroll position of a row is its number.
  verticalScrollBar()->setValue(modelRow);
}

int BlockGridWidget::TopRow() const {
  const int modelRow = rowAt(0);
  // -1 from rowAt() is passed on unconverted, since GridRow(-1) would name the header row.
  return modelRow < 0 ? -1 : model_.GridRow(modelRow);
}

void BlockGridWidget::InvalidateAll() { viewport()->update(); }

}  // namespace tarnoset
