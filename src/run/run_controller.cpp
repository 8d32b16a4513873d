#include "run/run_controller.h"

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
  if (!CanMakeEngine(request, error)) return false;
  return Start([request](std::string* why) { return MakeEngine(request, why); }, request.mode, request.debug, error);
}

bool RunController::Start(std::unique_ptr<Engine> engine, WorkMode mode, bool openLog, std::string* error) {
  if (!engine) {
    if (error) *error = "no engine";
    return false;
  }
  // The maker is copied into the worker: the engine travels in a shared box.
  auto made = std::make_shared<std::unique_ptr<Engine>>(std::move(engine));
  return Start([made](std::string*) { return std::move(*made); }, mode, openLog, error);
}

bool RunController::Start(EngineMaker maker, WorkMode mode, bool openLog, std::string* error) {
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
  startError_.clear();
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    stopAsked_ = false;
  }
  worker_ = std::thread([this, maker = std::move(maker), mode, openLog] { Work(maker, mode, openLog); });
  return true;
}

void RunController::Work(const EngineMaker& maker, WorkMode mode, bool openLog) {
  std::string error;
  std::unique_ptr<Engine> made = maker(&error);
  if (!made) {
    startError_ = error.empty() ? std::string("the engine could not be made") : error;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    if (onFinished_) onFinished_();
    done_.Request();
    return;
  }
  made->BindView(view_);
  made->Reporter().SetEventSink(events_);
  made->SetPump(pump_);
  Engine* engine = made.get();
  {
    std::lock_guard lock(mutex_);
    engine_ = std::move(made);
    // The engine keeps a stop that comes before its run begins.
    if (stopAsked_) engine_->RequestStop();
  }
  if (openLog) engine->Reporter().OpenLog();
  const int32_t result = engine->Run(mode);
  engine->Reporter().CloseLog();

  RunOutcome outcome;
  outcome.result = result;
  outcome.stopped = engine->StopRequested();
  // A stopped run shows no error text, whatever its phase left behind.
  if (result != 0 && !outcome.stopped) outcome.message = engine->ErrorMessage();
  outcome.files = engine->Reporter().FilesWritten();
  findings_ = engine->Findings();
  outcome_ = outcome;
  if (RunEventSink* sink = engine->Reporter().EventSink()) sink->OnFinished(outcome_);
  {
    std::lock_guard lock(mutex_);
    made = std::move(engine_);
  }
  // The engine closes its link and its host unloads the drivers here, before
  // the end is announced; a stop asked meanwhile finds no engine.
  made.reset();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  if (onFinished_) onFinished_();
  done_.Request();
}

void RunController::RequestStop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  if (engine_) {
    engine_->RequestStop();
  } else {
    stopAsked_ = true;
  }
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
    const platform::Waitable done = done_.Ready();
    bool ended = false;
    platform::WaitForAny(&done, 1, limit, &ended);
  }
  Join();
}

void RunController::Join() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace tarnoset
