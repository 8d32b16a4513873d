#include "core/run_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_view.h"

namespace tarnoset {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shared by the tests that install FakeTick, so each of them sets it before taking a start tick.
uint32_t g_now = 0;
uint32_t FakeTick() { return g_now; }

// The operation's clock started at 1000 ms and read at 3500 ms: 2.5 s.
void StartClockTwoAndAHalfSecondsAgo(RunReporter& reporter) {
  reporter.SetTickSource(&FakeTick);
  g_now = 1000;
  reporter.TakeStartTick();
  g_now = 3500;
}

// One duration with the text expected from each kind of engine.
struct ElapsedCase {
  uint32_t ms;
  const char* serial;
  const char* usb;
};

TEST(RunReporter, ElapsedTextOfEachEngine) {
  // 999 ms separates the two: the serial text drops the fraction and gives 0, while the USB text
  // rounds 0.999 to 1.00. The last case is the largest 32-bit tick difference.
  const ElapsedCase cases[] = {
      {0, "0秒", "0.00 S"},    {999, "0秒", "1.00 S"},  // whole seconds on serial; the USB formatter rounds
      {1000, "1秒", "1.00 S"}, {61500, "61秒", "61.50 S"}, {4294967295u, "4294967秒", "4294967.29 S"},
  };
  for (const ElapsedCase& c : cases) {
    for (LinkKind kind : {LinkKind::kSerial, LinkKind::kUsb}) {
      test::RecordingView view;
      RunReporter reporter(kind);
      reporter.Bind(&view);
      reporter.ShowElapsed(c.ms);
      const std::string expected = kind == LinkKind::kSerial ? c.serial : c.usb;
      EXPECT_EQ(view.State().shownElapsed, expected) << c.ms << " ms";
    }
  }
}

TEST(RunReporter, ElapsedSinceStartSurvivesTheTickWrap) {
  test::RecordingView view;
  RunReporter reporter(LinkKind::kSerial);
  reporter.Bind(&view);
  reporter.SetTickSource(&FakeTick);
  g_now = 0xFFFFF000u;
  reporter.TakeStartTick();
  EXPECT_EQ(reporter.StartTick(), 0xFFFFF000u);
  // The sum wraps to 57404. Subtracting the start tick in unsigned 32 bits gives 61500 ms again,
  // which shows as 61 seconds.
  g_now = 0xFFFFF000u + 61500u;  // wraps past zero
  reporter.ShowElapsed();
  EXPECT_EQ(view.State().shownElapsed, "61秒");
}

struct PercentCase {
  uint32_t done;
  uint32_t total;
  int32_t percent;
};

TEST(RunReporter, UpdateProgressShowsTruncatedPercentAndElapsed) {
  const PercentCase cases[] = {
      {0, 3, 0},
      {1, 3, 33},
      {2, 3, 66},  // truncated, not rounded
      {3, 3, 100},
      {0xFFFFFFFEu, 0xFFFFFFFFu, 99},  // byte counts near 2^32 stay exact in double
      {5, 0, 0},                       // no total yet
      {7, 3, 100},                     // done past the total: a full bar, no overflow
      {0xFFFFFFFFu, 1, 100},
  };
  for (const PercentCase& c : cases) {
    test::RecordingView view;
    RunReporter reporter(LinkKind::kUsb);
    reporter.Bind(&view);
    StartClockTwoAndAHalfSecondsAgo(reporter);
    reporter.SetProgressTotal(c.total);
    reporter.SetProgressDone(c.done);
    reporter.UpdateProgress();
    EXPECT_THAT(view.CallStrings(), ElementsAre("SetBarPosition(" + std::to_string(c.percent) + ")", "Refresh()",
                                                "SetElapsedText(2.50 S)", "Refresh()"))
        << c.done << "/" << c.total;
  }
}

TEST(RunReporter, ProgressCountersAccumulate) {
  RunReporter reporter(LinkKind::kSerial);
  reporter.SetProgressTotal(4096);
  reporter.SetProgressDone(0);
  reporter.AddProgressDone(2048);
  reporter.AddProgressDone(1024);
  EXPECT_EQ(reporter.ProgressDone(), 3072u);
  EXPECT_EQ(reporter.ProgressTotal(), 4096u);
}

// The bar follows the bytes only once an operation has given it its work
// (the erase before an upgrade's images moves it by its own positions), and
// counts what the operation says (the boot image: one page).
TEST(RunReporter, AddedBytesMoveTheBarOnlyWhileItFollowsTheWork) {
  struct Case {
    const char* name;
    uint32_t barTotal;
    uint64_t bytes;
    uint64_t barUnits;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no work given", 0, 2048, 2048, {}},
      {"a quarter", 8192, 2048, 2048, {"SetBarPosition(25)", "Refresh()", "SetElapsedText(2.50 S)", "Refresh()"}},
      {"one page of a large image",
       8192,
       65536,
       2048,
       {"SetBarPosition(25)", "Refresh()", "SetElapsedText(2.50 S)", "Refresh()"}},
  };
  for (const Case& c : cases) {
    test::RecordingView view;
    RunReporter reporter(LinkKind::kUsb);
    reporter.Bind(&view);
    StartClockTwoAndAHalfSecondsAgo(reporter);
    reporter.SetProgressTotal(c.barTotal);
    reporter.SetProgressDone(0);
    reporter.AddBytes(c.bytes, c.barUnits);
    EXPECT_EQ(view.CallStrings(), c.calls) << c.name;
    EXPECT_EQ(reporter.ProgressDone(), c.barTotal == 0 ? 0u : c.barUnits) << c.name;
  }
  // A new run starts without the last run's work.
  RunReporter reporter(LinkKind::kSerial);
  reporter.SetProgressTotal(100);
  reporter.ResetEvents();
  EXPECT_EQ(reporter.ProgressTotal(), 0u);
}

// Both kinds switch the percent text off and fill the bar in red, but USB uses another shade,
// refreshes once more after the switch and clears the bar text at the end.
TEST(RunReporter, FailureDisplayOfEachEngine) {
  test::RecordingView serialView;
  RunReporter serial(LinkKind::kSerial);
  serial.Bind(&serialView);
  serial.ShowFailure();
  EXPECT_THAT(serialView.CallStrings(),
              ElementsAre("SetBarPercentText(0)", "SetBarColor(255, 0, 0)", "SetBarPosition(100)", "Refresh()"));

  test::RecordingView usbView;
  RunReporter usb(LinkKind::kUsb);
  usb.Bind(&usbView);
  usb.SetBarText("42%");
  // Drops the call that set the text, so the list below holds the calls of ShowFailure alone.
  usbView.ClearCalls();
  usb.ShowFailure();
  EXPECT_THAT(usbView.CallStrings(), ElementsAre("SetBarPercentText(0)", "Refresh()", "SetBarColor(255, 10, 10)",
                                                 "SetBarPosition(100)", "Refresh()", "SetBarText()"));
  EXPECT_EQ(usbView.State().barText, "");
}

TEST(RunReporter, SuccessDisplayIsGreenAndFull) {
  for (LinkKind kind : {LinkKind::kSerial, LinkKind::kUsb}) {
    test::RecordingView view;
    RunReporter reporter(kind);
    reporter.Bind(&view);
    reporter.ShowSuccess();
    const test::ViewState state = view.State();
    // Unlike the red of a failure, the green is the same for both kinds.
    EXPECT_EQ(state.barColor, (Rgb{11, 212, 11}));
    EXPECT_EQ(state.barPosition, 100);
  }
}

TEST(RunReporter, WhichOperationsRefresh) {
  for (LinkKind kind : {LinkKind::kSerial, LinkKind::kUsb}) {
    test::RecordingView view;
    RunReporter reporter(kind);
    reporter.Bind(&view);
    // With a view bound both kinds return 0; the unbound case is where they differ.
    EXPECT_EQ(reporter.ShowStatus("请打开手机！"), 0);
    reporter.SetBarColor(kBarBlue);
    reporter.SetPercentText(true);
    reporter.ClearElapsed();
    reporter.SetProgress(6);
    const bool usb = kind == LinkKind::kUsb;
    std::vector<std::string> expected{"SetStatusText(请打开手机！)", "Refresh()", "SetBarColor(0, 0, 255)",
                                      "SetBarPercentText(1)"};
    if (usb) expected.push_back("Refresh()");  // only the USB engine refreshes after the percent switch
    expected.insert(expected.end(), {"SetElapsedText()", "SetBarPosition(6)", "Refresh()"});
    EXPECT_EQ(view.CallStrings(), expected) << (usb ? "usb" : "serial");
    EXPECT_EQ(view.State().shownStatus, "请打开手机！");
  }
}

TEST(RunReporter, ErrorBoxOnlyInDebugMode) {
  test::RecordingView view;
  RunReporter reporter(LinkKind::kSerial);
  reporter.Bind(&view);
  reporter.ShowErrorBox("Get MangrBlk Fail, #3!");
  // Without debug mode the box is dropped entirely, and not even a refresh is sent.
  EXPECT_THAT(view.Calls(), IsEmpty());

  reporter.SetDebugMode(true);
  reporter.ShowErrorBox("Get MangrBlk Fail, #3!");
  EXPECT_THAT(view.CallStrings(), ElementsAre("ShowMessageBox(Get MangrBlk Fail, #3!, Tarnoset)", "Refresh()"));
  EXPECT_THAT(view.State().messageBoxes, ElementsAre(test::ShownMessageBox{"Get MangrBlk Fail, #3!", "Tarnoset"}));
}

TEST(RunReporter, UnboundReporterDoesNothing) {
  for (LinkKind kind : {LinkKind::kSerial, LinkKind::kUsb}) {
    RunReporter reporter(kind);
    // Debug mode is on so that ShowErrorBox gets past its debug check and meets the missing view.
    reporter.SetDebugMode(true);
    // Serial callers learn of the missing window; USB callers do not look.
    EXPECT_EQ(reporter.ShowStatus("x"), kind == LinkKind::kSerial ? -1000 : 0);
    reporter.ShowErrorBox("x");
    reporter.SetProgress(50);
    reporter.SetBarColor(kBarBlue);
    reporter.SetPercentText(true);
    reporter.SetBarText("x");
    reporter.ShowElapsed(5);
    // Without an argument the time is taken from the tick clock, so this covers a second path
    // besides the fixed 5 ms above.
    reporter.ShowElapsed();
    reporter.ClearElapsed();
    reporter.Refresh();
    reporter.SetProgressTotal(3);
    reporter.SetProgressDone(1);
    reporter.UpdateProgress();
    reporter.ShowFailure();
    reporter.ShowSuccess();
    EXPECT_EQ(reporter.View(), nullptr);
  }

  // Unbinding stops the reports.
  test::RecordingView view;
  RunReporter reporter(LinkKind::kSerial);
  reporter.Bind(&view);
  reporter.Bind(nullptr);
  EXPECT_EQ(reporter.ShowStatus("x"), -1000);
  EXPECT_THAT(view.Calls(), IsEmpty());
}

// The typed byte counts: per phase and for the run, with rate and time left
// from the tick clock, across the tick count's wrap.
class ByteRecorder final : public RunEventSink {
 public:
  void OnPhase(const PhaseStart& phase) override { phases.push_back(phase.phase); }
  // Keeps the latest counts only, so a test must check them before the next report replaces them.
  void OnBytes(const ByteProgress& progress) override { last = progress; }
  void OnBlock(const BlockOutcome& outcome) override { blocks.push_back(outcome.block); }
  void OnFile(const FileWritten& file) override { files.push_back(file.path); }
  std::vector<RunPhase> phases;
  ByteProgress last;
  std::vector<int32_t> blocks;
  std::vector<std::string> files;
};

TEST(RunReporter, BytesOfPhaseAndRunWithRateAndTimeLeft) {
  RunReporter reporter(LinkKind::kSerial);
  reporter.SetTickSource(&FakeTick);
  ByteRecorder events;
  reporter.SetEventSink(&events);
  g_now = 0xFFFFFF00u;  // the run starts just before the tick count wraps
  // The run total covers both phases below: 1000 bytes to erase and 2000 for the partition.
  reporter.SetRunTotal(3000);
  reporter.BeginPhase(PhaseStart{RunPhase::kErase, 0, 0, "", 1000});
  // The tick passes zero here, from 0xFFFFFF00 to 244, yet the elapsed time must come out as 500
  // ms.
  g_now += 500;
  reporter.AddBytes(1000);
  EXPECT_EQ(events.last.phaseDone, 1000u);
  EXPECT_EQ(events.last.runDone, 1000u);
  // 1000 bytes in 0.5 s. The phase has no bytes left, hence 0 seconds to go.
  EXPECT_DOUBLE_EQ(events.last.PhaseRate(), 2000.0);
  EXPECT_DOUBLE_EQ(events.last.PhaseSecondsLeft(), 0.0);
  EXPECT_DOUBLE_EQ(events.last.RunSecondsLeft(), 1.0);  // 2000 bytes left at 2000 bytes/s

  // Beginning a phase already sends a byte report, which is why the counts can be checked before
  // any bytes are added.
  reporter.BeginPhase(PhaseStart{RunPhase::kPartition, 1, 1, "kernel.bin", 2000});
  EXPECT_EQ(events.last.phaseDone, 0u);  // a phase starts from nothing
  EXPECT_EQ(events.last.runDone, 1000u);
  EXPECT_LT(events.last.PhaseSecondsLeft(), 0.0);  // no rate yet: cannot be told
  g_now += 1500;
  reporter.AddBytes(500);
  // The phase rate counts from the start of this phase: 500 bytes in 1.5 s.
  EXPECT_DOUBLE_EQ(events.last.PhaseRate(), 500.0 / 1.5);
  EXPECT_EQ(events.last.runElapsedMs, 2000u);
  // The run rate spans both phases: 1000 + 500 bytes in 2 s.
  EXPECT_DOUBLE_EQ(events.last.RunRate(), 750.0);
  EXPECT_EQ(events.phases, (std::vector<RunPhase>{RunPhase::kErase, RunPhase::kPartition}));

  // A reported file goes two ways: into the reporter's own list and to the sink.
  reporter.ReportFile("/tmp/a.bin", 10);
  reporter.ReportBlock(BlockOutcome{7, BlockResult::kBadReplaced, 1019, 0});
  EXPECT_EQ(reporter.FilesWritten(), std::vector<std::string>{"/tmp/a.bin"});
  EXPECT_EQ(events.files, std::vector<std::string>{"/tmp/a.bin"});
  EXPECT_EQ(events.blocks, std::vector<int32_t>{7});

  // A new run forgets the last one's counts and files.
  reporter.ResetEvents();
  EXPECT_TRUE(reporter.FilesWritten().empty());
  // The sink stays attached after the reset, and this phase makes it receive fresh counts. The run
  // total is 0 because SetRunTotal was not called again.
  reporter.BeginPhase(PhaseStart{RunPhase::kReadBack, 0, 0, "x", 10});
  EXPECT_EQ(events.last.runDone, 0u);
  EXPECT_EQ(events.last.runTotal, 0u);
}

// The list of written files is kept by the reporter itself, so it must fill even when nobody
// receives the events.
TEST(RunReporter, WithoutASinkTheCountsStillAddUp) {
  RunReporter reporter(LinkKind::kUsb);
  reporter.BeginPhase(PhaseStart{RunPhase::kErase, 0, 0, "", 10});
  reporter.AddBytes(4);
  reporter.ReportFile("/tmp/b.bin", 4);
  EXPECT_EQ(reporter.FilesWritten().size(), 1u);
}

}  // namespace
}  // namespace tarnoset
