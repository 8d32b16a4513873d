#pragma once
// The run controller: one engine at a time, its worker thread, the stop and
// the end of the run. The window's Start and Stop and the CLI's commands
// both drive runs through it; several controllers may run side by side (one
// per handset), each with its own engine, pump and events.
//
// Start, Wait and the destructor belong to the thread that owns the
// controller (the window's, or the CLI's main thread); RequestStop may come
// from any thread at any time. The view, the event sink and the finished
// callback are called on the worker. The engine is made, run and destroyed
// on the worker too: making a USB engine waits for the devices its host
// finds, and destroying it unloads their drivers, so neither may hold up
// the thread that owns the controller.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/stop_signal.h"
#include "core/message_pump.h"
#include "core/run_events.h"
#include "core/run_view.h"
#include "run/engine.h"
#include "run/run_request.h"

namespace tarnoset {

class RunController {
 public:
  RunController() = default;
  // A run still going is stopped and waited for.
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Where every run of this controller reports; set before Start. Either
  // may be nullptr.
  void SetView(RunView* view) { view_ = view; }
  void SetEventSink(RunEventSink* sink) { events_ = sink; }
  // The window's event processing, installed from the window's own thread
  // (see message_pump.h).
  void InstallMessagePump(MessagePump::Function pump) { pump_.Install(std::move(pump)); }
  // The worker's last step, after the final outcome was reported and the
  // engine deleted: the window posts its FinishRun from here.
  void SetOnFinished(std::function<void()> finished) { onFinished_ = std::move(finished); }

  // Makes the run's engine on the worker: the engine, or nullptr with the
  // reason set.
  using EngineMaker = std::function<std::unique_ptr<Engine>(std::string* error)>;

  // Starts a worker that makes the request's engine and runs it. A previous
  // run that has ended is joined first. False, with `error` set, while a
  // run is still going or when the request names no link this build can
  // reach; an engine that cannot be made ends the run with StartError.
  bool Start(const RunRequest& request, std::string* error);
  // The same with the caller's own maker (the window's fallback for a
  // machine without USB, tests).
  bool Start(EngineMaker maker, WorkMode mode, bool openLog, std::string* error);
  // The same for an engine made by the caller (tests), with its settings
  // already written.
  bool Start(std::unique_ptr<Engine> engine, WorkMode mode, bool openLog, std::string* error);

  // Asks the running engine to stop; nothing when no run is going.
  void RequestStop();
  // True from Start until the worker's last step.
  bool Running() const;
  // Blocks until the run has ended. On the thread that installed the
  // pump, it keeps dispatching the window's events meanwhile, as the
  // worker's view calls need.
  void Wait();
  // Ready once the run has ended, until the next Start.
  platform::Waitable DoneWaitable() const { return done_.Ready(); }

  // The last run's outcome and findings; complete once it has ended.
  const RunOutcome& Outcome() const { return outcome_; }
  const RunFindings& Findings() const { return findings_; }
  // Why the last run's engine could not be made ("" when it was): such a
  // run reports no events and no outcome. Complete once it has ended.
  const std::string& StartError() const { return startError_; }

 private:
  void Work(const EngineMaker& maker, WorkMode mode, bool openLog);
  void Join();

  RunView* view_ = nullptr;
  RunEventSink* events_ = nullptr;
  MessagePump pump_;
  std::function<void()> onFinished_;

  mutable std::mutex mutex_;  // engine_, running_ and stopAsked_
  std::unique_ptr<Engine> engine_;
  bool running_ = false;
  // A stop asked before the worker has made the engine.
  bool stopAsked_ = false;
  std::thread worker_;
  StopSignal done_;

  RunOutcome outcome_;
  RunFindings findings_;
  std::string startError_;
};

}  // namespace tarnoset
