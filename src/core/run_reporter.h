#pragma once
// How an engine tells the user what it is doing: the status line, the
// elapsed time, the progress bar, the block grid, error boxes and the debug
// log "dl_log.txt". Everything it shows goes out as typed run events
// (core/run_events.h): to the event sink, and to the bound RunView through
// a RunPicture, which draws them as the window shows them. With neither
// bound, an engine runs silently.
//
// The serial and the USB engine report the same things with a few differences
// of their own (elapsed-time format, failure red, which calls refresh); the
// kind given at construction selects them.
//
// Only the run's worker thread calls these (Start calls a few before the
// worker exists), so the reporter needs no lock. Only the error box waits:
// for the person to close it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/link_kind.h"
#include "core/run_events.h"
#include "core/run_view.h"
#include "platform/files.h"

namespace tarnoset {

// Bar colours of a run. The flash operations paint their own colours.
inline constexpr Rgb kBarBlue{0, 0, 255};     // connecting and working
inline constexpr Rgb kBarGreen{11, 212, 11};  // the run succeeded
inline constexpr Rgb kSerialRed{255, 0, 0};   // the serial run failed
inline constexpr Rgb kUsbRed{255, 10, 10};    // the USB run failed

// Caption of the error boxes: the program's name.
inline constexpr std::string_view kErrorBoxCaption = "Tarnoset";

// Name of the debug log in the program folder.
inline constexpr std::string_view kLogFileName = "dl_log.txt";

// What ShowStatus returns on the serial engine when no window is bound.
inline constexpr int32_t kNoBinding = -1000;

class RunReporter {
 public:
  using TickSource = uint32_t (*)();

  explicit RunReporter(LinkKind kind);
  ~RunReporter();
  RunReporter(const RunReporter&) = delete;
  RunReporter& operator=(const RunReporter&) = delete;

  LinkKind Kind() const { return kind_; }

  // The window, or nullptr to run unbound. The view must outlive the run;
  // it gets the run's picture and the error boxes.
  void Bind(RunView* view);
  RunView* View() const { return view_; }

  void SetDebugMode(bool on) { debugMode_ = on; }
  bool DebugMode() const { return debugMode_; }

  // Sets the status text and refreshes. Serial: 0, or kNoBinding when no
  // window is bound. USB callers do not look at the value (always 0).
  int32_t ShowStatus(const std::string& text);

  // The chip text (its identification bytes), then refresh.
  void ShowChip(const std::string& text);
  // The block grid laid out for `blocks` blocks of `blockSize` bytes; 0
  // blocks empties it and the chip text.
  void ShowBlockGrid(int32_t blocks, int32_t blockSize);

  // Debug mode and a bound window only: a modal box with `text` and an OK
  // button; blocks until the user closes it, then refreshes.
  void ShowErrorBox(const std::string& text);

  // Bar position 0..100, then refresh.
  void SetProgress(int32_t position);
  void SetBarColor(Rgb color);
  // The bar's percent text on or off; the USB engine also refreshes.
  void SetPercentText(bool on);
  // The bar's own text (the USB failure display empties it).
  void SetBarText(const std::string& text);

  // The elapsed-time text for `ms` milliseconds, then refresh. Serial:
  // "%d秒" with whole seconds; USB: "%3.2f S".
  void ShowElapsed(uint32_t ms);
  // The same for the time since the start tick.
  void ShowElapsed();
  // Empties the elapsed-time text (no refresh).
  void ClearElapsed();

  // Copies the window's text fields into its controls.
  void Refresh();

  // The work the bar follows and the part of it done, in a unit of the
  // operation's choice; only their ratio is shown. While the total is not
  // 0, AddBytes moves the bar.
  uint32_t ProgressTotal() const { return progressTotal_; }
  uint32_t ProgressDone() const { return progressDone_; }
  void SetProgressTotal(uint32_t total) { progressTotal_ = total; }
  void SetProgressDone(uint32_t done) { progressDone_ = done; }
  void AddProgressDone(uint32_t amount) { progressDone_ += amount; }

  // SetProgress with done * 100 / total, truncated (0 while the total is 0,
  // at most 100), then ShowElapsed() since the start tick.
  void UpdateProgress();

  // The millisecond tick at which the operation phase began. Elapsed time
  // is taken from it in unsigned 32-bit arithmetic, so the tick count's wrap
  // does no harm.
  void TakeStartTick() { startTick_ = tick_(); }
  void SetStartTick(uint32_t tick) { startTick_ = tick; }
  uint32_t StartTick() const { return startTick_; }

  // The failure display of a run's ending: percent text off, the engine's
  // red, position 100, and on USB an empty bar text.
  void ShowFailure();
  // The success display: green, position 100.
  void ShowSuccess();

  // Opens "dl_log.txt" in the log folder, emptying an existing one, unless a
  // log is already open. 0 when a log is open afterwards, 1 when it could not
  // be opened, its name is a symbolic link (never followed) or the reporter
  // has neither a log path nor a log folder.
  int32_t OpenLog();
  // Where OpenLog opens the log; "" (the default) dl_log.txt in the log
  // folder. Runs side by side each get their own.
  void SetLogPath(std::string path) { logPath_ = std::move(path); }
  // Where dl_log.txt goes without a log path (the run's program folder,
  // ending in '/'); without either there is no log.
  void SetLogFolder(std::string folder) { logFolder_ = std::move(folder); }
  // Appends `text` (UTF-8) to an open log as GBK, each LF stored as CR LF as
  // Windows text mode does; a text GBK cannot hold goes out as its bytes.
  // Adds nothing of its own. Without an open log: nothing.
  void WriteLog(std::string_view text);
  void CloseLog();
  bool LogOpen() const { return log_ != nullptr; }

  // Replaces the tick clock (tests).
  void SetTickSource(TickSource tick) { tick_ = tick; }

  // --- The typed run events (core/run_events.h) -----------------------------
  // The sink, or nullptr for none; set before the worker starts.
  void SetEventSink(RunEventSink* sink) { events_ = sink; }
  RunEventSink* EventSink() const { return events_; }

  // The bytes of the whole run's plan, once it is known; starts the run's
  // byte count and its clock when called first.
  void SetRunTotal(uint64_t bytes);
  // A new phase: its counters start at 0 and its clock now.
  void BeginPhase(const PhaseStart& phase);
  // `bytes` more of the current phase (and of the run) are done; while the
  // bar follows the work, `barUnits` more of it (the bytes unless given),
  // and the bar and the elapsed time are shown (UpdateProgress).
  void AddBytes(uint64_t bytes);
  void AddBytes(uint64_t bytes, uint64_t barUnits);
  void ReportBlock(const BlockOutcome& outcome);
  void ReportBlockErased(int32_t block);
  void ReportFile(const std::string& path, uint64_t bytes);
  void ReportEraseArea(const EraseArea& area);
  // The files reported so far in this run.
  const std::vector<std::string>& FilesWritten() const { return files_; }
  // Clears the byte counts, the bar's work and the files; the first step of
  // a run.
  void ResetEvents();

 private:
  // Hands one event to the picture, then to the sink.
  template <typename F>
  void Emit(F&& call);
  void Bar(const BarChange& change);

  LinkKind kind_;
  RunView* view_ = nullptr;
  std::unique_ptr<RunEventSink> picture_;
  RunEventSink* display_ = nullptr;  // picture_, or the view's own renderer
  bool debugMode_ = false;
  uint32_t progressTotal_ = 0;
  uint32_t progressDone_ = 0;
  uint32_t startTick_ = 0;
  TickSource tick_;
  std::unique_ptr<platform::FileWriter> log_;
  std::string logPath_;
  std::string logFolder_;

  RunEventSink* events_ = nullptr;
  ByteProgress bytes_;
  bool runClockStarted_ = false;
  uint32_t runStartTick_ = 0;
  uint32_t phaseStartTick_ = 0;
  std::vector<std::string> files_;
};

}  // namespace tarnoset
