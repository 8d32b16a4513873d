#include "core/run_reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/format.h"
#include "common/gbk.h"
#include "common/tick.h"

namespace tarnoset {

void RunReporter::FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

RunReporter::RunReporter(LinkKind kind) : kind_(kind), tick_(&TickCount) {}

RunReporter::~RunReporter() = default;

int32_t RunReporter::ShowStatus(const std::string& text) {
  if (!view_) return kind_ == LinkKind::kSerial ? kNoBinding : 0;
  view_->SetStatusText(text);
  view_->Refresh();
  return 0;
}

void RunReporter::ShowErrorBox(const std::string& text) {
  if (!debugMode_ || !view_) return;
  view_->ShowMessageBox(text, std::string(kErrorBoxCaption));
  view_->Refresh();
}

void RunReporter::SetProgress(int32_t position) {
  if (!view_) return;
  view_->SetBarPosition(position);
  view_->Refresh();
}

void RunReporter::SetBarColor(Rgb color) {
  if (view_) view_->SetBarColor(color);
}

void RunReporter::SetPercentText(bool on) {
  if (!view_) return;
  view_->SetBarPercentText(on);
  if (kind_ == LinkKind::kUsb) view_->Refresh();
}

void RunReporter::SetBarText(const std::string& text) {
  if (view_) view_->SetBarText(text);
}

void RunReporter::ShowElapsed(uint32_t ms) {
  if (!view_) return;
  // The serial engine counts whole seconds; the USB engine shows hundredths,
  // rounded by the formatter (999 ms is "1.00 S").
  view_->SetElapsedText(kind_ == LinkKind::kSerial ? Format("%d秒", static_cast<int>(ms / 1000))
                                                   : Format("%3.2f S", ms * 0.001));
  view_->Refresh();
}

void RunReporter::ShowElapsed() { ShowElapsed(tick_() - startTick_); }

void RunReporter::ClearElapsed() {
  if (view_) view_->SetElapsedText(std::string());
}

void RunReporter::Refresh() {
  if (view_) view_->Refresh();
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  log_.reset(::fdopen(fd, "wb"));
  if (!log_) {
    ::close(fd);
    return 1;
  }
  return 0;
}

void RunReporter::WriteLog(std::string_view text) {
  if (!log_ || text.empty()) return;
  if (view_) view_->LogLine(std::string(text));
  std::string gbk;
  if (!Utf8ToGbk(text, gbk)) gbk.assign(text);
  const std::string bytes = ToTextMode(gbk);
  // A log line that cannot be written (full disk) is dropped: the log serves
  // debugging and must never decide a run. Flushed at once, so the lines up
  // to a hang or a crash are on disk.
  if (std::fwrite(bytes.data(), 1, bytes.size(), log_.get()) == bytes.size()) std::fflush(log_.get());
}

void RunReporter::CloseLog() { log_.reset(); }

void RunReporter::ResetEvents() {
  bytes_ = ByteProgress{};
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
  if (events_) {
    events_->OnPhase(phase);
    events_->OnBytes(bytes_);
  }
}

void RunReporter::AddBytes(uint64_t bytes) {
  if (!runClockStarted_) SetRunTotal(0);
  bytes_.phaseDone += bytes;
  bytes_.runDone += bytes;
  const uint32_t now = tick_();
  bytes_.phaseElapsedMs = now - phaseStartTick_;
  bytes_.runElapsedMs = now - runStartTick_;
  if (events_) events_->OnBytes(bytes_);
}

void RunReporter::ReportBlock(const BlockOutcome& outcome) {
  if (events_) events_->OnBlock(outcome);
}

void RunReporter::ReportEraseArea(const EraseArea& area) {
  if (events_) events_->OnEraseArea(area);
}

void RunReporter::ReportFile(const std::string& path, uint64_t bytes) {
  files_.push_back(path);
  if (events_) events_->OnFile(FileWritten{path, bytes});
}

}  // namespace tarnoset
