#include "run/run_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "run/engine_factory.h"
#include "run/uart_loader.h"

namespace tarnoset {
namespace {

using namespace std::chrono_literals;

// An engine that plays a run: it waits for the test's release (or a stop),
// reports a file and ends with the result it was given.
class PlayedEngine final : public Engine {
 public:
  // Belongs to the test, not to the engine, because the flags are read after the engine is gone.
  // The tests declare it before the controller, so it also outlives a worker that is still going
  // when the controller is destroyed.
  struct Shared {
    std::atomic<bool> release{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> running{false};
    std::atomic<int> pumped{0};
    // Run waits until the window's events were dispatched at least once.
    bool needsPump = false;
  };

  PlayedEngine(Shared& shared, int32_t result) : Engine(LinkKind::kSerial), shared_(shared), result_(result) {}
  ~PlayedEngine() override { shared_.destroyed = true; }

  int32_t Run(WorkMode) override {
    BeginRun();
    shared_.running = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!shared_.release && !StopRequested() && std::chrono::steady_clock::now() < until) {
      if (shared_.needsPump && shared_.pumped > 0) break;
      const platform::Waitable stop = StopWaitable();
      bool stopped = false;
      platform::WaitForAny(&stop, 1, 5, &stopped);
    }
    if (StopRequested()) {
      SetErrorMessage("left behind by the phase that was stopped");
      return Result();
    }
    Reporter().ReportFile("/tmp/played.bin", 3);
    SetErrorMessage(result_ == 0 ? "" : "played failure");
    SetResult(result_);
    return result_;
  }

  RunFindings Findings() const override {
    RunFindings f;
    f.chipIdentified = true;
    // Read through the controller after the engine is destroyed, so the findings have to be
    // fetched before that.
    f.badBlocks = {5, 1023};
    return f;
  }

 private:
  Shared& shared_;
  int32_t result_;
};

// Waits (at most 10 s) until the engine's Run has begun.
bool RunBegun(const PlayedEngine::Shared& shared) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!shared.running) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The outcome is a plain member written during the run's end, so the tests read it after Wait has
// returned.
class RecordingSink final : public RunEventSink {
 public:
  void OnFinished(const RunOutcome& outcome) override {
    finished = outcome;
    ++finishedCount;
  }
  RunOutcome finished;
  std::atomic<int> finishedCount{0};
};

TEST(RunControllerTest, RunsTheEngineOnAWorkerAndReportsItsEnd) {
  PlayedEngine::Shared shared;
  RecordingSink sink;
  RunController controller;
  controller.SetEventSink(&sink);
  std::atomic<bool> engineGoneAtFinish{false};
  // Samples the flag at the moment of the announcement; a look after Wait could not tell which
  // came first.
  controller.SetOnFinished([&] { engineGoneAtFinish = shared.destroyed.load(); });

  std::string error;
  ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::ReadCode, false, &error)) << error;
  EXPECT_TRUE(controller.Running());
  // One engine per controller: a second start is refused while it runs.
  EXPECT_FALSE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::ReadCode, false, &error));
  EXPECT_EQ(error, "a run is still going");

  shared.release = true;
  controller.Wait();
  EXPECT_FALSE(controller.Running());
  EXPECT_TRUE(engineGoneAtFinish) << "the engine (and its link) is gone before the end is announced";
  EXPECT_EQ(controller.Outcome().result, 0);
  EXPECT_FALSE(controller.Outcome().stopped);
  EXPECT_EQ(controller.Outcome().files, std::vector<std::string>{"/tmp/played.bin"});
  EXPECT_EQ(controller.Findings().badBlocks, (std::vector<int32_t>{5, 1023}));
  EXPECT_EQ(sink.finishedCount, 1);
  EXPECT_EQ(sink.finished.files, controller.Outcome().files);

  // The next run starts once the last one has ended.
  shared.release = true;
  // The flag is already set, so this engine leaves its loop at once. Its result 7 is not zero,
  // which selects the "played failure" text.
  ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 7), WorkMode::ReadCode, false, &error)) << error;
  controller.Wait();
  EXPECT_EQ(controller.Outcome().result, 7);
  EXPECT_EQ(controller.Outcome().message, "played failure");
  EXPECT_EQ(sink.finishedCount, 2);
}

TEST(RunControllerTest, AStopEndsTheRunAsStoppedWithoutAnErrorText) {
  PlayedEngine::Shared shared;
  RunController controller;
  std::string error;
  ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::CodeUpgrade, false, &error));
  // Puts the stop inside the engine's loop; the next test covers a stop that comes earlier.
  ASSERT_TRUE(RunBegun(shared));
  controller.RequestStop();
  controller.Wait();
  EXPECT_TRUE(controller.Outcome().stopped);
  EXPECT_EQ(controller.Outcome().result, kResultStopped);
  EXPECT_EQ(controller.Outcome().message, "");
  EXPECT_TRUE(controller.Outcome().files.empty());
}

TEST(RunControllerTest, AStopRightAfterStartIsNotLost) {
  // The stop comes before the worker has reached Run and its BeginRun.
  PlayedEngine::Shared shared;
  RunController controller;
  std::string error;
  ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::CodeUpgrade, false, &error));
  // There is no RunBegun here on purpose. If BeginRun dropped the earlier stop, the engine would
  // play out its 10 s and end with 0, not as stopped.
  controller.RequestStop();
  controller.Wait();
  EXPECT_TRUE(controller.Outcome().stopped);
  EXPECT_EQ(controller.Outcome().result, kResultStopped);
}

TEST(RunControllerTest, WaitOnTheWindowsThreadDispatchesItsEvents) {
  PlayedEngine::Shared shared;
  // A plain bool that the worker reads, so it is set before Start.
  shared.needsPump = true;
  RunController controller;
  controller.InstallMessagePump([&shared] { ++shared.pumped; });
  std::string error;
  ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::ReadCode, false, &error));
  // The engine goes on only once the window's events were dispatched: a
  // Wait that did not pump would leave it waiting out its 10 s.
  const auto start = std::chrono::steady_clock::now();
  controller.Wait();
  EXPECT_GT(shared.pumped, 0);
  // An engine that reached its 10 s deadline would also end with 0, so the time has to be checked
  // as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(controller.Outcome().result, 0);
}

TEST(RunControllerTest, DestroyingTheControllerStopsARunningEngine) {
  PlayedEngine::Shared shared;
  {
    RunController controller;
    std::string error;
    ASSERT_TRUE(controller.Start(std::make_unique<PlayedEngine>(shared, 0), WorkMode::ReadCode, false, &error));
    ASSERT_TRUE(RunBegun(shared));
  }
  // Checked with no wait in between: the controller's destructor has to see the engine gone before
  // it returns.
  EXPECT_TRUE(shared.destroyed);
}

// An engine whose teardown asks the controller, from another thread, whether
// a run is going, as the window's poll does while the engine closes its
// link and unloads its drivers.
class AskingEngine final : public Engine {
 public:
  struct Shared {
    RunController* controller = nullptr;
    std::atomic<bool> answered{false};
    bool answeredDuringTeardown = false;
    std::thread asker;
  };
  explicit AskingEngine(Shared& shared) : Engine(LinkKind::kSerial), shared_(shared) {}
  ~AskingEngine() override {
    shared_.asker = std::thread([&s = shared_] {
      s.controller->Running();
      s.answered = true;
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!shared_.answered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    shared_.answeredDuringTeardown = shared_.answered;
  }
  int32_t Run(WorkMode) override {
    BeginRun();
    return 0;
  }
  RunFindings Findings() const override { return {}; }

 private:
  Shared& shared_;
};

TEST(RunControllerTest, TheEngineIsTornDownWithoutHoldingTheControllersLock) {
  AskingEngine::Shared shared;
  RunController controller;
  shared.controller = &controller;
  std::string error;
  ASSERT_TRUE(controller.Start(std::make_unique<AskingEngine>(shared), WorkMode::ReadCode, false, &error)) << error;
  controller.Wait();
  shared.asker.join();
  EXPECT_TRUE(shared.answeredDuringTeardown) << "Running() waited for the engine's teardown";
  EXPECT_FALSE(controller.Running());
}

// Making an engine may take seconds (a USB host waits for every device it
// finds to start): it happens on the worker, and a stop asked meanwhile
// reaches the engine once it exists.
TEST(RunControllerTest, TheEngineIsMadeOnTheWorkerAndKeepsAStopAskedMeanwhile) {
  PlayedEngine::Shared shared;
  RunController controller;
  std::atomic<bool> release{false};
  std::thread::id madeOn;
  std::string error;
  ASSERT_TRUE(controller.Start(
      [&](std::string*) -> std::unique_ptr<Engine> {
        madeOn = std::this_thread::get_id();
        while (!release) std::this_thread::sleep_for(1ms);
        return std::make_unique<PlayedEngine>(shared, 0);
      },
      WorkMode::CodeUpgrade, false, &error))
      << error;
  EXPECT_TRUE(controller.Running());
  controller.RequestStop();
  release = true;
  controller.Wait();
  EXPECT_NE(madeOn, std::this_thread::get_id());
  EXPECT_TRUE(controller.Outcome().stopped);
  EXPECT_EQ(controller.Outcome().result, kResultStopped);
  EXPECT_TRUE(controller.StartError().empty());
}

TEST(RunControllerTest, AnEngineThatCannotBeMadeEndsTheRunWithItsReason) {
  RecordingSink sink;
  RunController controller;
  controller.SetEventSink(&sink);
  std::atomic<int> finished{0};
  controller.SetOnFinished([&] { ++finished; });
  std::string error;
  ASSERT_TRUE(controller.Start(
      [](std::string* why) -> std::unique_ptr<Engine> {
        *why = "the USB/IP server did not answer";
        return nullptr;
      },
      WorkMode::ReadCode, false, &error));
  controller.Wait();
  EXPECT_FALSE(controller.Running());
  EXPECT_EQ(controller.StartError(), "the USB/IP server did not answer");
  EXPECT_EQ(finished, 1) << "the window restores its controls";
  EXPECT_EQ(sink.finishedCount, 0) << "no run, so no run's end";
}

TEST(RunControllerTest, TheFactoryMakesTheSerialEngineWithTheRequestsSettings) {
  RunRequest request;
  request.port = "COM4";
  request.baud = 460800;
  request.rangeIndex = 2;
  request.rangeStart = 0x20000;
  request.rangeEnd = 0x3FFFF;
  request.outputPath = "/tmp/out.bin";
  request.dataFolder = "/tmp/";
  request.debug = true;
  std::string error;
  const std::unique_ptr<Engine> engine = MakeEngine(request, &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_EQ(engine->Kind(), LinkKind::kSerial);
  // The cast to a reference throws if the factory made another kind of engine, which fails the
  // test.
  EXPECT_EQ(dynamic_cast<UartLoader&>(*engine).PortName(), "COM4");
  const RunSettings& s = engine->Settings();
  // The request carries the speed itself, the settings a BaudChoice; likewise "COM4" ends up as
  // port number 4.
  EXPECT_EQ(s.baudChoice, static_cast<int32_t>(BaudChoice::Baud460800));
  EXPECT_EQ(s.rangeIndex, 2);
  EXPECT_EQ(s.rangeStart, 0x20000u);
  EXPECT_EQ(s.rangeEnd, 0x3FFFFu);
  EXPECT_EQ(s.outputPath, "/tmp/out.bin");
  EXPECT_EQ(s.dataFolder, "/tmp/");
  EXPECT_TRUE(s.debugMode);
  EXPECT_EQ(s.comPort, 4);
}

TEST(RunControllerTest, ARequestThisBuildCannotRunDoesNotStart) {
  RunRequest request;
  // The request names no USB backend, so there is nothing to build an engine on.
  request.link = LinkKind::kUsb;
  RunController controller;
  std::string error;
  EXPECT_FALSE(controller.Start(request, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(controller.Running());
  controller.Wait();  // nothing to wait for
}

}  // namespace
}  // namespace tarnoset
