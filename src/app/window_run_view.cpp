/*
 * Passes a run's reports on to the main window. Each method wraps one small change in a lambda and
 * gives it to OnWindowThread, which returns after the change is made. The status, elapsed and chip
 * texts go only into the window's fields, and a later Refresh makes the window take them over. Bar
 * and grid calls go straight to the widget or the grid's model.
 */
#include "app/window_run_view.h"

#include <QColor>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include "app/block_grid_widget.h"
#include "app/color_progress_bar.h"
#include "app/main_dialog.h"
#include "app/message_boxes.h"

namespace tarnoset {
namespace {

// Runs `change` on the window's thread and returns when it is done.
template <typename F>
void OnWindowThread(QObject& window, F&& change) {
  // A blocking queued call to one's own thread would wait for itself forever, so here the change
  // is called directly.
  if (QThread::currentThread() == window.thread()) {
    change();
    return;
  }
  // The caller sleeps until the window's event loop has run the change, which is why the lambdas
  // may capture arguments and locals by reference. The window's thread must not wait for the
  // worker without running its event loop, or both stand still.
  QMetaObject::invokeMethod(&window, std::forward<F>(change), Qt::BlockingQueuedConnection);
}

QColor ToColor(Rgb c) { return QColor(c.red, c.green, c.blue); }

// The bytes are read as UTF-8.
QString ToText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void WindowRunView::SetStatusText(const std::string& text) {
  OnWindowThread(window_, [&] { window_.Fields().status = text; });
}

void WindowRunView::SetElapsedText(const std::string& text) {
  OnWindowThread(window_, [&] { window_.Fields().elapsed = text; });
}

void WindowRunView::SetChipText(const std::string& text) {
  OnWindowThread(window_, [&] { window_.Fields().chip = text; });
}

void WindowRunView::Refresh() {
  OnWindowThread(window_, [&] { window_.RefreshFromFields(); });
}

void WindowRunView::SetBarPosition(int32_t position) {
  OnWindowThread(window_, [&] { window_.Bar().SetPos(position); });
}

void WindowRunView::SetBarColor(Rgb color) {
  OnWindowThread(window_, [&] { window_.Bar().SetBarColor(ToColor(color)); });
}

void WindowRunView::SetBarPercentText(bool on) {
  OnWindowThread(window_, [&] { window_.Bar().SetPercentText(on); });
}

void WindowRunView::SetBarText(const std::string& text) {
  OnWindowThread(window_, [&] { window_.Bar().SetBarText(ToText(text)); });
}

void WindowRunView::ShowMessageBox(const std::string& text, const std::string& caption) {
  // The qualified name is needed because the member of the same name hides the free function. The
  // run stands still until that function returns.
  OnWindowThread(window_, [&] { tarnoset::ShowMessageBox(&window_, text, caption); });
}

void WindowRunView::SetGridRows(int32_t rows) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetRows(rows); });
}

int32_t WindowRunView::GridRows() const {
  int32_t rows = 0;
  // The result comes back through the captured local, which is filled by the time the blocking
  // call returns.
  OnWindowThread(window_, [&] { rows = window_.Grid().Model().Rows(); });
  return rows;
}

void WindowRunView::SetGridColumns(int32_t columns) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetColumns(columns); });
}

void WindowRunView::SetGridFixed(int32_t fixedRows, int32_t fixedColumns) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetFixed(fixedRows, fixedColumns); });
}

void WindowRunView::SetGridForeground(Rgb color) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetForeground(ToColor(color)); });
}

void WindowRunView::SetGridCellText(int32_t row, int32_t column, const std::string& text) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetCellText(row, column, ToText(text)); });
}

void WindowRunView::SetGridColumnWidth(int32_t column, int32_t twips) {
  // The width goes to the widget, not to its model, and stays in twips here.
  OnWindowThread(window_, [&] { window_.Grid().SetColumnWidthTwips(column, twips); });
}

void WindowRunView::SetGridColumnAlignment(int32_t column, int32_t alignment) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetColumnAlignment(column, alignment); });
}

void WindowRunView::SetGridCellColor(int32_t row, int32_t column, Rgb color) {
  OnWindowThread(window_, [&] { window_.Grid().Model().SetCellColor(row, column, ToColor(color)); });
}

void WindowRunView::SetGridTopRow(int32_t row) {
  OnWindowThread(window_, [&] { window_.Grid().SetTopRow(row); });
}

void WindowRunView::InvalidateGrid() {
  OnWindowThread(window_, [&] { window_.Grid().InvalidateAll(); });
}

}  // namespace tarnoset
