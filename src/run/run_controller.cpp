#include "run/run_controller.h"

#include <poll.h>

#include "run/engine_factory.h"

namespace tarnoset {
namespace {

// How often a wait on the GUI thread dispatches the window's events.
constexpr int kPumpIntervalMs = 10;

}  // namespace

RunController::~RunController() {
  RequestStop();
  Wait();
  Join();
}

bool RunController::Start(const RunRequest& request, std::string* error) {
  if (Running()) {
    if (error) *error = "a run is still going";
    return false;
  }
  std::unique_ptr<Engine> engine = MakeEngine(request, error);
  if (!engine) return false;
  return Start(std::move(engine), request.mode, request.debug, error);
}

bool RunController::Start(std::unique_ptr<Engine> engine, WorkMode mode, bool openLog, std::string* error) {
  if (!engine) {
    if (error) *error = "no engine";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      if (error) *error = "a run is still going";
      return false;
    }
  }
  Join();
  done_.Reset();
  outcome_ = RunOutcome{};
  findings_ = RunFindings{};
  engine->BindView(view_);
  engine->Reporter().SetEventSink(events_);
  engine->SetPump(pump_);
  {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
    running_ = true;
  }
  worker_ = std::thread([this, mode, openLog] { Work(mode, openLog); });
  return true;
}

void RunController::Work(WorkMode mode, bool openLog) {
  Engine& engine = *engine_;  // only this worker resets it, at its end
  if (openLog) engine.Reporter().OpenLog();
  const int32_t result = engine.Run(mode);
  engine.Reporter().CloseLog();

  RunOutcome outcome;
  outcome.result = result;
  outcome.stopped = engine.StopRequested();
  // A stopped run shows no error text, whatever its phase left behind.
  if (result != 0 && !outcome.stopped) outcome.message = engine.ErrorMessage();
  outcome.files = engine.Reporter().FilesWritten();
  findings_ = engine.Findings();
  outcome_ = outcome;
  if (RunEventSink* sink = engine.Reporter().EventSink()) sink->OnFinished(outcome_);
  {
    // The engine closes its link here, before the end is announced.
    std::lock_guard lock(mutex_);
    engine_.reset();
    running_ = false;
  }
  if (onFinished_) onFinished_();
  done_.Request();
}

void RunController::RequestStop() {
  std::lock_guard lock(mutex_);
  if (engine_ && running_) engine_->RequestStop();
}

bool RunController::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RunController::Wait() {
  if (!worker_.joinable()) return;
  // Off the GUI thread nothing needs dispatching: block until the end.
  const int limit = pump_.OnGuiThread() ? kPumpIntervalMs : -1;
  while (!done_.Requested()) {
    pump_.PumpMessages();
    pollfd p{done_.Fd(), POLLIN, 0};
    ::poll(&p, 1, limit);
  }
  Join();
}

void RunController::Join() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace tarnoset
