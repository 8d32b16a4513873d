#pragma once
// The main window as the engine's view. The run's events come from its
// worker thread and are queued for the window's thread, which draws them
// through a RunPicture in batches: one posted wake-up takes every event that
// came since the last, so the worker never waits for the window to paint.
// Only a message box waits, for the person to close it; the events queued
// before it are drawn first. Events sent on the window's thread itself are
// drawn at once, after those still queued.
//
// The RunView calls are the window's widgets themselves, made on its thread
// by the picture.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/run_picture.h"
#include "core/run_view.h"

namespace tarnoset {

class MainDialog;

class WindowRunView : public RunView {
 public:
  explicit WindowRunView(MainDialog& window);

  RunEventSink* OwnRenderer(LinkKind kind) override;

  // How often a worker waited for the window's thread during runs: once per
  // message box (the window's own thread never counts).
  int WorkerWaits() const { return waits_.load(); }
  // Wake-ups posted to the window's thread, each drawing one batch.
  int Batches() const { return batches_.load(); }

  void SetStatusText(const std::string& text) override;
  void SetElapsedText(const std::string& text) override;
  void SetChipText(const std::string& text) override;
  void Refresh() override;

  void SetBarPosition(int32_t position) override;
  void SetBarColor(Rgb color) override;
  void SetBarPercentText(bool on) override;
  void SetBarText(const std::string& text) override;

  void ShowMessageBox(const std::string& text, const std::string& caption) override;

  void SetGridRows(int32_t rows) override;
  int32_t GridRows() const override;
  void SetGridColumns(int32_t columns) override;
  void SetGridFixed(int32_t fixedRows, int32_t fixedColumns) override;
  void SetGridForeground(Rgb color) override;
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override;
  void SetGridColumnWidth(int32_t column, int32_t twips) override;
  void SetGridColumnAlignment(int32_t column, int32_t alignment) override;
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override;
  void SetGridTopRow(int32_t row) override;
  void InvalidateGrid() override;

 private:
  using Drawing = DeferredRunEvents::Drawing;

  // Queues `drawing` (any thread); on the window's thread draws everything
  // queued, then it.
  void Post(Drawing drawing);
  // The window's thread: draws what is queued.
  void DrawQueued();
  bool OnWindowThread() const;

  MainDialog& window_;
  // The events of a run, as the reporter hands them over.
  DeferredRunEvents queue_{[this](Drawing drawing) { Post(std::move(drawing)); }};
  std::optional<RunPicture> picture_;  // the window's thread only

  std::mutex mutex_;
  std::vector<Drawing> queued_;
  bool wakeUpPosted_ = false;

  std::atomic<int> waits_{0};
  std::atomic<int> batches_{0};
};

}  // namespace tarnoset
