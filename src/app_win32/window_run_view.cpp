#include "app_win32/window_run_view.h"

namespace tarnoset::win32 {

RunPicture& WindowRunView::Picture() {
  if (!picture_) picture_.emplace(LinkKind::kSerial, drawn_);
  return *picture_;
}

RunEventSink* WindowRunView::OwnRenderer(LinkKind kind) {
  // A new run's picture, drawn after whatever the last run still queued.
  thread_.Post([this, kind] { picture_.emplace(kind, drawn_); });
  return &queue_;
}

void WindowRunView::Post(Drawing drawing) {
  if (thread_.OnWindowThread()) {
    thread_.RunQueued();
    drawing(Picture());
    return;
  }
  thread_.Post([this, drawing = std::move(drawing)] { drawing(Picture()); });
}

void WindowRunView::ShowMessageBox(const std::string& text, const std::string& caption) {
  if (thread_.OnWindowThread()) thread_.RunQueued();
  // Queued after the events before it, so the window shows them first.
  thread_.RunAndWait([&] { drawn_.ShowMessageBox(text, caption); });
}

}  // namespace tarnoset::win32
