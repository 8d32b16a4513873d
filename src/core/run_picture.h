#pragma once
// The run's typed events drawn as the window shows them: the status and chip
// texts, the painted progress bar, the elapsed-time text and the block grid,
// as RunView calls. Every front end that shows the window's picture (the
// window itself, the CLI's --json --debug widget events, the tests'
// recording view) renders it through this one class, so all of them show the
// same calls in the same order.
//
// A block's row follows from its outcome and the phase it came in: erased
// pink with "G", programmed green, read back yellow, failed red ("NG" too
// when an erase failed), a bad block "NG" while erasing. Block 0 and the
// manager block copies show their erase ("G") while they are written.
//
// The elapsed text is "%d秒" (whole seconds) on the serial link and
// "%3.2f S" on USB, whose bar percent text also refreshes the window.

#include <functional>

#include "core/link_kind.h"
#include "core/run_events.h"
#include "core/run_view.h"

namespace tarnoset {

class RunPicture final : public RunEventSink {
 public:
  RunPicture(LinkKind kind, RunView& view) : kind_(kind), view_(view) {}

  void OnPhase(const PhaseStart& phase) override { phase_ = phase.phase; }
  void OnBlock(const BlockOutcome& outcome) override;
  void OnBlockErased(int32_t block) override;
  void OnStatus(const std::string& text) override;
  void OnChip(const std::string& text) override;
  void OnBar(const BarChange& change) override;
  void OnElapsed(const ElapsedTime& elapsed) override;
  void OnBlockGrid(const BlockGridLayout& layout) override;
  void OnRefresh() override { view_.Refresh(); }

 private:
  LinkKind kind_;
  RunView& view_;
  RunPhase phase_ = RunPhase::kErase;
  int32_t erasedBlock_ = -1;  // erased, its write under way
};

// The run's events as drawings for a RunPicture on another thread: each
// event becomes a step that `post` hands on (a window queues it for its
// own thread), so the reporting worker never draws and never waits.
class DeferredRunEvents final : public RunEventSink {
 public:
  using Drawing = std::function<void(RunPicture&)>;
  explicit DeferredRunEvents(std::function<void(Drawing)> post) : post_(std::move(post)) {}

  void OnPhase(const PhaseStart& phase) override;
  void OnBlock(const BlockOutcome& outcome) override;
  void OnBlockErased(int32_t block) override;
  void OnStatus(const std::string& text) override;
  void OnChip(const std::string& text) override;
  void OnBar(const BarChange& change) override;
  void OnElapsed(const ElapsedTime& elapsed) override;
  void OnBlockGrid(const BlockGridLayout& layout) override;
  void OnRefresh() override;

 private:
  std::function<void(Drawing)> post_;
};

}  // namespace tarnoset
