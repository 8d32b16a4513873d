// How the window keeps up with the block grid: the time to lay out the grid
// of a 4096-block and a 16 384-block chip from a worker's event (drawn on the
// window's thread, as in a run), and the window's event latency (how late a
// 10 ms timer fires) while a worker reports one block per millisecond, as a
// fast run does.
//
//   build/dev/bin/app_grid_bench            (offscreen unless QT_QPA_PLATFORM is set)

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/app_look.h"
#include "app/block_grid_widget.h"
#include "app/main_dialog.h"
#include "app/window_run_view.h"
#include "core/run_reporter.h"

namespace {

// Runs `work` on a worker while the window's thread dispatches; returns ms.
double OnWorker(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  QElapsedTimer timer;
  timer.start();
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  worker.join();
  QCoreApplication::processEvents();  // the last batch the worker queued
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void Fill(tarnoset::MainDialog& window, int32_t blocks) {
  tarnoset::WindowRunView view(window);
  tarnoset::RunReporter reporter(tarnoset::LinkKind::kSerial);
  reporter.Bind(&view);
  OnWorker([&] { reporter.ShowBlockGrid(0, 0); });
  const double ms = OnWorker([&] { reporter.ShowBlockGrid(blocks, 0x4000); });
  std::printf("fill %5d blocks: %8.1f ms (%.2f us per cell)\n", blocks, ms, ms * 1000.0 / (blocks * 3.0 + 16));
}

void PacedPaint(tarnoset::MainDialog& window, int32_t blocks) {
  tarnoset::WindowRunView view(window);
  tarnoset::RunReporter reporter(tarnoset::LinkKind::kSerial);
  reporter.Bind(&view);
  reporter.BeginPhase(tarnoset::PhaseStart{tarnoset::RunPhase::kErase});
  std::vector<double> lateness;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    lateness.push_back(static_cast<double>(now - last) / 1e6 - 10.0);
    last = now;
  });
  tick.start(10);
  const double ms = OnWorker([&] {
    for (int32_t b = 0; b < blocks; ++b) {
      reporter.ReportBlock(tarnoset::BlockOutcome{b, tarnoset::BlockResult::kErased});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  tick.stop();
  std::sort(lateness.begin(), lateness.end());
  if (lateness.empty()) return;
  const double p50 = lateness[lateness.size() / 2];
  const double p99 = lateness[lateness.size() * 99 / 100];
  std::printf(
      "paint %5d rows at 1/ms: %8.1f ms; timer lateness p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu ticks); "
      "%d batches, %d worker waits\n",
      blocks, ms, p50, p99, lateness.back(), lateness.size(), view.Batches(), view.WorkerWaits());
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tarnoset::ApplyApplicationLook(app);
  tarnoset::MainDialog window;
  window.show();
  Fill(window, 4096);
  Fill(window, 16384);
  PacedPaint(window, 4096);
  return 0;
}
