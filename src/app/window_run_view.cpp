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

QColor ToColor(Rgb c) { return QColor(c.red, c.green, c.blue); }

// The bytes are read as UTF-8.
QString ToText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

WindowRunView::WindowRunView(MainDialog& window) : window_(window) {}

bool WindowRunView::OnWindowThread() const { return QThread::currentThread() == window_.thread(); }

RunEventSink* WindowRunView::OwnRenderer(LinkKind kind) {
  // A new run's picture, drawn after whatever the last run still queued.
  Post([this, kind](RunPicture&) { picture_.emplace(kind, *this); });
  return &queue_;
}

void WindowRunView::Post(Drawing drawing) {
  if (OnWindowThread()) {
    DrawQueued();
    if (!picture_) picture_.emplace(LinkKind::kSerial, *this);
    drawing(*picture_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(drawing));
    if (wakeUpPosted_) return;
    wakeUpPosted_ = true;
  }
  batches_.fetch_add(1);
  QMetaObject::invokeMethod(
      &window_, [this] { DrawQueued(); }, Qt::QueuedConnection);
}

void WindowRunView::DrawQueued() {
  std::vector<Drawing> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queued_);
    wakeUpPosted_ = false;
  }
  for (Drawing& drawing : batch) {
    if (!picture_) picture_.emplace(LinkKind::kSerial, *this);
    drawing(*picture_);
  }
}

void WindowRunView::ShowMessageBox(const std::string& text, const std::string& caption) {
  if (OnWindowThread()) {
    DrawQueued();
    tarnoset::ShowMessageBox(&window_, text, caption);
    return;
  }
  // Posted after the queued events' wake-up, so the window shows them before
  // the box.
  waits_.fetch_add(1);
  QMetaObject::invokeMethod(
      &window_, [&] { tarnoset::ShowMessageBox(&window_, text, caption); }, Qt::BlockingQueuedConnection);
}

// The widgets, on the window's thread.

void WindowRunView::SetStatusText(const std::string& text) { window_.Fields().status = text; }

void WindowRunView::SetElapsedText(const std::string& text) { window_.Fields().elapsed = text; }

void WindowRunView::SetChipText(const std::string& text) { window_.Fields().chip = text; }

void WindowRunView::Refresh() { window_.RefreshFromFields(); }

void WindowRunView::SetBarPosition(int32_t position) { window_.Bar().SetPos(position); }

void WindowRunView::SetBarColor(Rgb color) { window_.Bar().SetBarColor(ToColor(color)); }

void WindowRunView::SetBarPercentText(bool on) { window_.Bar().SetPercentText(on); }

void WindowRunView::SetBarText(const std::string& text) { window_.Bar().SetBarText(ToText(text)); }

void WindowRunView::SetGridRows(int32_t rows) { window_.Grid().Model().SetRows(rows); }

int32_t WindowRunView::GridRows() const { return window_.Grid().Model().Rows(); }

void WindowRunView::SetGridColumns(int32_t columns) { window_.Grid().Model().SetColumns(columns); }

void WindowRunView::SetGridFixed(int32_t fixedRows, int32_t fixedColumns) {
  window_.Grid().Model().SetFixed(fixedRows, fixedColumns);
}

void WindowRunView::SetGridForeground(Rgb color) { window_.Grid().Model().SetForeground(ToColor(color)); }

void WindowRunView::SetGridCellText(int32_t row, int32_t column, const std::string& text) {
  window_.Grid().Model().SetCellText(row, column, ToText(text));
}

void WindowRunView::SetGridColumnWidth(int32_t column, int32_t twips) {
  window_.Grid().SetColumnWidthTwips(column, twips);
}

void WindowRunView::SetGridColumnAlignment(int32_t column, int32_t alignment) {
  window_.Grid().Model().SetColumnAlignment(column, alignment);
}

void WindowRunView::SetGridCellColor(int32_t row, int32_t column, Rgb color) {
  window_.Grid().Model().SetCellColor(row, column, ToColor(color));
}

void WindowRunView::SetGridTopRow(int32_t row) { window_.Grid().SetTopRow(row); }

void WindowRunView::InvalidateGrid() { window_.Grid().InvalidateAll(); }

}  // namespace tarnoset
