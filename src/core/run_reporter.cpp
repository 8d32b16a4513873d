#include "core/run_reporter.h"

#include "common/files.h"
#include "common/format.h"
#include "common/gbk.h"
#include "common/tick.h"
#include "core/run_picture.h"

namespace tarnoset {

RunReporter::RunReporter(LinkKind kind) : kind_(kind), tick_(&TickCount) {}

RunReporter::~RunReporter() = default;

void RunReporter::Bind(RunView* view) {
  view_ = view;
  picture_.reset();
  display_ = nullptr;
  if (view == nullptr) return;
  display_ = view->OwnRenderer(kind_);
  if (display_ == nullptr) {
    picture_ = std::make_unique<RunPicture>(kind_, *view);
    display_ = picture_.get();
  }
}

template <typename F>
void RunReporter::Emit(F&& call) {
  // The picture first: a front end's widget events come before the typed
  // ones of the same step, as the window shows a block before counting it.
  if (display_) call(*display_);
  if (events_) call(*events_);
}

int32_t RunReporter::ShowStatus(const std::string& text) {
  Emit([&](RunEventSink& sink) { sink.OnStatus(text); });
  if (!view_) return kind_ == LinkKind::kSerial ? kNoBinding : 0;
  return 0;
}

void RunReporter::ShowChip(const std::string& text) {
  Emit([&](RunEventSink& sink) { sink.OnChip(text); });
}

void RunReporter::ShowBlockGrid(int32_t blocks, int32_t blockSize) {
  const BlockGridLayout layout{blocks < 0 ? 0 : blocks, blockSize};
  Emit([&](RunEventSink& sink) { sink.OnBlockGrid(layout); });
}

void RunReporter::ShowErrorBox(const std::string& text) {
  if (!debugMode_ || !view_) return;
  // The one call that waits: for the person to close the box.
  view_->ShowMessageBox(text, std::string(kErrorBoxCaption));
  Refresh();
}

void RunReporter::Bar(const BarChange& change) {
  Emit([&](RunEventSink& sink) { sink.OnBar(change); });
}

void RunReporter::SetProgress(int32_t position) {
  BarChange change;
  change.what = BarChange::kPosition;
  change.position = position;
  Bar(change);
}

void RunReporter::SetBarColor(Rgb color) {
  BarChange change;
  change.what = BarChange::kColor;
  change.color = color;
  Bar(change);
}

void RunReporter::SetPercentText(bool on) {
  BarChange change;
  change.what = BarChange::kPercentText;
  change.on = on;
  Bar(change);
}

void RunReporter::SetBarText(const std::string& text) {
  BarChange change;
  change.what = BarChange::kText;
  change.text = text;
  Bar(change);
}

void RunReporter::ShowElapsed(uint32_t ms) {
  const ElapsedTime elapsed{true, ms};
  Emit([&](RunEventSink& sink) { sink.OnElapsed(elapsed); });
}

void RunReporter::ShowElapsed() { ShowElapsed(tick_() - startTick_); }

void RunReporter::ClearElapsed() {
  const ElapsedTime elapsed{false, 0};
  Emit([&](RunEventSink& sink) { sink.OnElapsed(elapsed); });
}

void RunReporter::Refresh() {
  Emit([](RunEventSink& sink) { sink.OnRefresh(); });
}

void RunReporter::UpdateProgress() {
  int32_t percent = 0;
  if (progressTotal_ != 0) {
    // In double, as the counters may be byte counts near 2^32. A done count
    // past the total stays at a full bar rather than overflowing the cast.
    const double ratio = static_cast<double>(progressDone_) * 100.0 / static_cast<double>(progressTotal_);
    percent = ratio >= 100.0 ? 100 : static_cast<int32_t>(ratio);
  }
  SetProgress(percent);
  ShowElapsed();
}

void RunReporter::ShowFailure() {
  SetPercentText(false);
  SetBarColor(kind_ == LinkKind::kSerial ? kSerialRed : kUsbRed);
  SetProgress(100);
  if (kind_ == LinkKind::kUsb) SetBarText(std::string());
}

void RunReporter::ShowSuccess() {
  SetBarColor(kBarGreen);
  SetProgress(100);
}

int32_t RunReporter::OpenLog() {
  if (log_) return 0;
  if (logPath_.empty() && logFolder_.empty()) return 1;
  const std::string path = logPath_.empty() ? logFolder_ + std::string(kLogFileName) : logPath_;
  // Never through a symbolic link: the program folder may be one that
  // others can write (a shared home in /tmp), and a planted link would have
  // us overwrite a file of their choosing. Close-on-exec: the log must not
  // leak into the programs a run may start.
  auto log = std::make_unique<platform::FileWriter>();
  if (!log->CreateOrEmpty(path)) return 1;
  log_ = std::move(log);
  return 0;
}

void RunReporter::WriteLog(std::string_view text) {
  if (!log_ || text.empty()) return;
  if (view_) view_->LogLine(std::string(text));
  std::string gbk;
  if (!Utf8ToGbk(text, gbk)) gbk.assign(text);
  const std::string bytes = ToTextMode(gbk);
  // A log line that cannot be written (full disk) is dropped: the log serves
  // debugging and must never decide a run. Written at once, unbuffered, so
  // the lines up to a hang or a crash are in the file.
  log_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void RunReporter::CloseLog() { log_.reset(); }

void RunReporter::ResetEvents() {
  bytes_ = ByteProgress{};
  progressTotal_ = 0;
  progressDone_ = 0;
  runClockStarted_ = false;
  files_.clear();
}

void RunReporter::SetRunTotal(uint64_t bytes) {
  if (!runClockStarted_) {
    runClockStarted_ = true;
    runStartTick_ = tick_();
  }
  bytes_.runTotal = bytes;
}

void RunReporter::BeginPhase(const PhaseStart& phase) {
  if (!runClockStarted_) SetRunTotal(0);
  phaseStartTick_ = tick_();
  bytes_.phaseDone = 0;
  bytes_.phaseTotal = phase.totalBytes;
  bytes_.phaseElapsedMs = 0;
  bytes_.runElapsedMs = tick_() - runStartTick_;
  Emit([&](RunEventSink& sink) {
    sink.OnPhase(phase);
    sink.OnBytes(bytes_);
  });
}

void RunReporter::AddBytes(uint64_t bytes) { AddBytes(bytes, bytes); }

void RunReporter::AddBytes(uint64_t bytes, uint64_t barUnits) {
  if (!runClockStarted_) SetRunTotal(0);
  bytes_.phaseDone += bytes;
  bytes_.runDone += bytes;
  const uint32_t now = tick_();
  bytes_.phaseElapsedMs = now - phaseStartTick_;
  bytes_.runElapsedMs = now - runStartTick_;
  Emit([&](RunEventSink& sink) { sink.OnBytes(bytes_); });
  if (progressTotal_ == 0) return;
  progressDone_ += static_cast<uint32_t>(barUnits);
  UpdateProgress();
}

void RunReporter::ReportBlock(const BlockOutcome& outcome) {
  Emit([&](RunEventSink& sink) { sink.OnBlock(outcome); });
}

void RunReporter::ReportBlockErased(int32_t block) {
  Emit([&](RunEventSink& sink) { sink.OnBlockErased(block); });
}

void RunReporter::ReportEraseArea(const EraseArea& area) {
  Emit([&](RunEventSink& sink) { sink.OnEraseArea(area); });
}

void RunReporter::ReportFile(const std::string& path, uint64_t bytes) {
  files_.push_back(path);
  Emit([&](RunEventSink& sink) { sink.OnFile(FileWritten{path, bytes}); });
}

}  // namespace tarnoset
