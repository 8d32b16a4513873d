#pragma once
// What both engines (UartLoader on the serial port, UsbLoader on USB) hold in
// common and what every link and flash operation works on: the run's
// settings, its state (result, stop flag, error message; the start tick is
// the reporter's) and its reporter. An engine contains or derives from one
// EngineCore; the operations take it by reference.
//
// Threads: the settings are written by Start before the worker thread exists
// and only read afterwards. The result and the stop flag are written by the
// window's thread (RequestStop) while the worker reads them in its loops; a
// stale read only delays the stop until the next test. Everything else
// belongs to the worker.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/stop_signal.h"
#include "core/engine_policy.h"
#include "core/message_pump.h"
#include "core/run_reporter.h"
#include "core/run_settings.h"
#include "core/work_mode.h"

namespace tarnoset {

// A run's own result codes. Every layer returns its own small codes and the
// layer above passes them on or adds an offset; these two mean the same
// everywhere.
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultStopped = 1;

class EngineCore {
 public:
  // `comPort`: the serial engine's port number (see RunSettings::comPort).
  explicit EngineCore(LinkKind kind, int32_t comPort = 0);
  virtual ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  LinkKind Kind() const { return reporter_.Kind(); }

  // What the engine does differently on its link; the standard policy of
  // its kind until the engine factory sets the run's.
  const EnginePolicy& Policy() const { return *policy_; }
  void SetPolicy(const EnginePolicy& policy) { policy_ = &policy; }

  // --- Settings, written by Start before the worker thread starts ---------
  const RunSettings& Settings() const { return settings_; }
  void BindView(RunView* view) { reporter_.Bind(view); }
  void SetOutputPath(std::string path) { settings_.outputPath = std::move(path); }
  // Also the reporter's debug flag (error boxes).
  void SetDebugMode(bool on);
  void SetRangeIndex(int32_t index) { settings_.rangeIndex = index; }
  void SetRange(uint32_t start, uint32_t end);
  void SetBaudChoice(int32_t choice) { settings_.baudChoice = choice; }
  void SetDataFolder(std::string folder) { settings_.dataFolder = std::move(folder); }
  // Also the folder of the reporter's dl_log.txt.
  void SetProgramFolder(std::string folder) {
    reporter_.SetLogFolder(folder);
    settings_.programFolder = std::move(folder);
  }
  void SetBadBlockMapPath(std::string path) { settings_.badBlockMapPath = std::move(path); }
  void SetHandsetWait(uint32_t ms) { settings_.handsetWaitMs = ms; }
  // CodeUpgrade: read everything back into `folder` afterwards and compare.
  void SetVerify(bool on, std::string folder) {
    settings_.verify = on;
    settings_.verifyFolder = std::move(folder);
  }
  // Takes the whole parsed table, all 16 slots whatever its count.
  void SetPartitionTable(const PartitionTable& table) { settings_.partitionTable = table; }
  // See RunSettings::confirmAreaErase.
  void SetAreaEraseQuestion(std::function<bool(const EraseArea&, int)> ask) {
    settings_.confirmAreaErase = std::move(ask);
  }

  // The window's event processing while the run's own waits block (see
  // message_pump.h): the run controller's pump, which outlives the engine;
  // an empty one of the engine's own until one is set.
  const MessagePump& Pump() const { return *pump_; }
  void SetPump(const MessagePump& pump) { pump_ = &pump; }

  RunReporter& Reporter() { return reporter_; }
  const RunReporter& Reporter() const { return reporter_; }

  // --- Run state ------------------------------------------------------------
  // Clears the result and the stop flag; the first step of Run.
  void BeginRun();

  // 0 while the run succeeds; anything else means failed or stopped.
  int32_t Result() const { return result_.load(std::memory_order_relaxed); }
  void SetResult(int32_t result) { result_.store(result, std::memory_order_relaxed); }

  // 1 once RequestStop was called in this run, else 0.
  int32_t StopFlag() const { return stop_.Requested() ? 1 : 0; }
  bool StopRequested() const { return stop_.Requested(); }
  // Ready once a stop is requested: waits watch it beside their device so
  // that a stop ends them at once.
  platform::Waitable StopWaitable() const { return stop_.Ready(); }

  // Called from the window's (or the CLI's signal) thread at any time while
  // the engine exists: result 1, stop flag 1, and every wait on StopWaitable wakes.
  void RequestStop();

  // Holds a stop back while a step runs that must not be cut short: once
  // block 0 is erased, its boot image has to be written, or the handset is
  // left without one. A stop requested meanwhile is only noted; the end of
  // the hold then stops the run as RequestStop does. Worker thread only;
  // holds do not nest.
  class StopHold {
   public:
    explicit StopHold(EngineCore& engine) : engine_(engine) { engine_.HoldStop(); }
    ~StopHold() { engine_.ReleaseStop(); }
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;

   private:
    EngineCore& engine_;
  };

  // The text shown when the run ends failed. The operations write their own
  // failure text here; Run writes its phase texts.
  const std::string& ErrorMessage() const { return errorMessage_; }
  void SetErrorMessage(std::string text) { errorMessage_ = std::move(text); }

 private:
  RunSettings settings_;
  const EnginePolicy* policy_;
  RunReporter reporter_;
  MessagePump ownPump_;
  const MessagePump* pump_ = &ownPump_;
  std::atomic<int32_t> result_{kResultOk};
  StopSignal stop_;
  void HoldStop();
  void ReleaseStop();
  void StopNow();
  std::mutex holdMutex_;
  bool holding_ = false;      // guarded by holdMutex_
  bool stopPending_ = false;  // guarded by holdMutex_
  // A stop asked for before the first run began (Stop pressed at once after
  // Start, while the worker is still on its way to Run) must not be cleared
  // by BeginRun. Both guarded by holdMutex_.
  bool runBegun_ = false;
  bool stopBeforeRun_ = false;
  std::string errorMessage_;
};

}  // namespace tarnoset
