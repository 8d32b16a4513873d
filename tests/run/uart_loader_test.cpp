// The serial run's preparation and common ending, against a handset played
// on a pty and against real handset-sim processes.

#include "run/uart_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/tick.h"
#include "link/uart/scripted_handset.h"
#include "support/blocked_thread.h"
#include "support/handset_sim_process.h"
#include "support/recording_view.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

using ::testing::ElementsAre;

// A work mode the run does not know: preparation, then the ending.
constexpr WorkMode kNoOperation = static_cast<WorkMode>(-1);

class UartLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(SourcePath("resources/FlashChip.ini"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    home_.Write("FlashChip.ini", ss.str());
  }

  // Runs the preparation and the ending on the fixture's view. Choice 0 stays at 115200 and choice
  // 1 changes to 460800, as the first two tests show. Tests that loop over cases bind a view of
  // their own instead.
  int32_t Run(UartLoader& engine, int32_t baudChoice = 0) {
    engine.BindView(&view_);
    engine.SetBaudChoice(baudChoice);
    return engine.Run(kNoOperation);
  }

  TempDir home_;
  RecordingView view_;
};

TEST_F(UartLoaderTest, PreparesAndEndsAsASuccess) {
  HandsetScript script;
  script.badBlocks = {7};
  ScriptedHandset handset(script);
  UartLoader engine(handset.Path());
  engine.SetProgramFolder(home_.path());
  EXPECT_EQ(Run(engine), 0);
  EXPECT_THAT(view_.StatusTexts(), ElementsAre("请打开手机！", "改变波特率到115200！", "Get Flash information!",
                                               "Get Flash IBT!", "Get MangrBlk!"));
  const ViewState s = view_.State();
  EXPECT_EQ(s.barColor, (Rgb{11, 212, 11}));
  EXPECT_EQ(s.barPosition, 100);
  EXPECT_TRUE(s.barPercentText);
  EXPECT_EQ(s.gridRows, 1025);
  EXPECT_TRUE(engine.ChipIdentified());
  EXPECT_FALSE(engine.Flash().ibt.IsGoodBlock(7));
  EXPECT_TRUE(engine.Flash().ibt.IsGoodBlock(8));
  EXPECT_TRUE(engine.Flash().managerBlock.IsValid());
  EXPECT_FALSE(engine.Port().IsOpen());
  // The loader's commands, in the run's order, without a speed change.
  std::vector<uint16_t> codes;
  for (const CommandFrame& f : handset.Frames()) codes.push_back(f.code);
  EXPECT_THAT(codes, ElementsAre(CMD_READ_NAND_ID, CMD_GET_IBT, CMD_SET_NAND_PARAM, CMD_GET_MANAGER_BLOCK));
}

TEST_F(UartLoaderTest, SpeedChangeComesBeforeTheFirstCommand) {
  ScriptedHandset handset;
  UartLoader engine(handset.Path());
  engine.SetProgramFolder(home_.path());
  EXPECT_EQ(Run(engine, 1), 0);
  EXPECT_EQ(view_.StatusTexts().at(2), "改变波特率到460800!");
  ASSERT_FALSE(handset.Frames().empty());
  EXPECT_EQ(handset.Frames()[0].code, CMD_SET_BAUD_RATE);
  EXPECT_EQ(handset.Frames()[0].params[0], 460800u);
  EXPECT_EQ(engine.Port().Line().speed, 460800u);
}

TEST_F(UartLoaderTest, PhaseFailuresEndRedWithTheirMessage) {
  struct Case {
    std::string name;
    HandsetScript script;
    int32_t result;
    std::string message;
  };
  std::vector<Case> cases;
  {
    HandsetScript s;
    s.echoConnect = false;
    cases.push_back({"no echo", s, -1, "连接手机失败！"});
  }
  {
    // The ROM takes no request: the loader cannot go out, and the run
    // says so (the ten seconds are the preparation's unanswered requests).
    HandsetScript s;
    s.ackRom = false;
    cases.push_back({"loader not sent", s, -2, "\nError during load RAM loader image, error code = #2002.\n"});
  }
  {
    HandsetScript s;
    s.startLoader = false;
    cases.push_back({"loader silent", s, -4, "BootLoader启动失败!"});
  }
  {
    HandsetScript s;
    s.ibtStatus = 21;
    cases.push_back({"ibt status", s, 100, "Get IBT fail, AA55, 15"});
  }
  {
    HandsetScript s;
    s.ackNandParam = false;
    cases.push_back({"nand params", s, -8, "Set Nanf Flash Parameter fail!"});
  }
  {
    HandsetScript s;
    s.managerStatus = 3;
    cases.push_back({"manager block", s, -80, "Get MangrBlk Fail, #1011!"});
  }
  for (const Case& c : cases) {
    ScriptedHandset handset(c.script);
    RecordingView view;
    UartLoader engine(handset.Path());
    engine.SetProgramFolder(home_.path());
    engine.BindView(&view);
    engine.SetDebugMode(true);
    EXPECT_EQ(engine.Run(kNoOperation), c.result) << c.name;
    const ViewState s = view.State();
    EXPECT_EQ(s.shownStatus, c.message) << c.name;
    EXPECT_EQ(s.barColor, (Rgb{255, 0, 0})) << c.name;
    EXPECT_EQ(s.barPosition, 100) << c.name;
    EXPECT_FALSE(s.barPercentText) << c.name;
    ASSERT_FALSE(s.messageBoxes.empty()) << c.name;
    EXPECT_EQ(s.messageBoxes.back().text, c.message) << c.name;
  }
}

// Habits of other handsets (or emulators) that the boot and the commands
// leave room for: each must still give a whole preparation.
TEST_F(UartLoaderTest, PeerHabitsTheRunAccepts) {
  struct Case {
    std::string name;
    HandsetScript script;
    int32_t baudChoice = 0;
  };
  std::vector<Case> cases;
  auto add = [&cases](std::string name, auto change, int32_t baud = 0) {
    HandsetScript s;
    s.badBlocks = {9};
    change(s);
    cases.push_back({std::move(name), s, baud});
  };
  add("noise, 'O' among it, before the announcement", [](HandsetScript& s) {
    s.noise = {0x00, 0xFF, 0x4F, 0x44, 0x7E};
  });
  add("one more announcement behind the echo", [](HandsetScript& s) { s.announceAfterEcho = true; });
  add("'P', 'Q' and 'G' answered with 'O' bytes", [](HandsetScript& s) { s.romFill = 'O'; });
  add("loader greets at once", [](HandsetScript& s) { s.startDelayMs = 0; });
  add(
      "loader greets after 50 ms", [](HandsetScript& s) { s.startDelayMs = 50; }, 2);
  add(
      "answers carry the command code", [](HandsetScript& s) { s.echoCode = true; }, 1);
  add("manager block without a CRC", [](HandsetScript& s) { s.managerCrc = false; });
  add("IBT with status 20", [](HandsetScript& s) { s.ibtStatus = 20; });
  for (const Case& c : cases) {
    ScriptedHandset handset(c.script);
    RecordingView view;
    UartLoader engine(handset.Path());
    engine.SetProgramFolder(home_.path());
    engine.BindView(&view);
    engine.SetBaudChoice(c.baudChoice);
    EXPECT_EQ(engine.Run(kNoOperation), 0) << c.name << ": " << engine.ErrorMessage();
    EXPECT_FALSE(engine.Flash().ibt.IsGoodBlock(9)) << c.name;
    EXPECT_TRUE(engine.Flash().ibt.IsGoodBlock(10)) << c.name;
    EXPECT_TRUE(engine.Flash().managerBlock.IsValid()) << c.name;
    EXPECT_EQ(handset.LoadedImage().size(), 12904u + 4) << c.name;  // the preparation's word and the loader
  }
}

TEST_F(UartLoaderTest, UnknownChipEndsWithMinus7) {
  HandsetScript script;
  script.id = {0x12, 0x34, 0, 0};  // no such chip in the file
  ScriptedHandset handset(script);
  UartLoader engine(handset.Path());
  engine.SetProgramFolder(home_.path());
  EXPECT_EQ(Run(engine), -7);
  EXPECT_THAT(view_.StatusTexts(), ::testing::Contains("未知芯片类型！"));
  EXPECT_FALSE(engine.ChipIdentified());
}

TEST_F(UartLoaderTest, PortThatCannotBeOpened) {
  UartLoader engine("COM0");
  engine.SetProgramFolder(home_.path());
  EXPECT_EQ(Run(engine), -3001);
  const ViewState s = view_.State();
  EXPECT_EQ(s.shownStatus, "打开串口失败！");
  EXPECT_THAT(view_.StatusTexts(), ElementsAre("请打开手机！", "Open COMPort Fail", "打开串口失败！"));
  EXPECT_EQ(s.barColor, (Rgb{255, 0, 0}));
}

TEST_F(UartLoaderTest, StopWhileWaitingForTheHandsetShowsNothing) {
  HandsetScript script;
  script.announce = false;  // never switched on
  ScriptedHandset handset(script);
  UartLoader engine(handset.Path());
  engine.SetProgramFolder(home_.path());
  engine.BindView(&view_);
  std::atomic<pid_t> workerId{0};
  std::atomic<bool> stopSent{false};
  std::atomic<bool> endedBeforeStop{false};
  std::thread worker([&] {
    workerId = test::CurrentThreadId();
    engine.Run(kNoOperation);
    endedBeforeStop = !stopSent;
  });
  ASSERT_TRUE(view_.WaitForCall("SetStatusText(请打开手机！)", std::chrono::seconds(5)));
  // The run is waiting for the boot ROM once its worker blocks on the port.
  const bool blocked = test::WaitUntilBlockedInPoll(workerId, 10000);
  stopSent = true;
  engine.RequestStop();
  worker.join();
  EXPECT_TRUE(blocked) << "the run never waited for the handset";
  EXPECT_FALSE(endedBeforeStop) << "the run ended before the stop";
  EXPECT_TRUE(engine.StopRequested());
  EXPECT_NE(engine.Result(), 0);
  const ViewState s = view_.State();
  EXPECT_EQ(s.shownStatus, "请打开手机！");  // no error text
  EXPECT_EQ(s.barPosition, 0);
  EXPECT_EQ(s.barColor, Rgb{});
  EXPECT_FALSE(engine.Port().IsOpen());
}

// The wait for the boot ROM has the bound the run was given; bytes that are
// not its announcement do not make it longer.
TEST_F(UartLoaderTest, NoBootRomWithinTheWaitEndsRedWithItsText) {
  for (const std::vector<uint8_t>& noise : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x00, 0x55, 0xFE}}) {
    HandsetScript script;
    script.announce = false;
    script.noise = noise;
    ScriptedHandset handset(script);
    UartLoader engine(handset.Path());
    engine.SetProgramFolder(home_.path());
    engine.SetHandsetWait(1200);
    view_.ClearCalls();
    EXPECT_EQ(Run(engine), kNoHandsetInTime);
    EXPECT_EQ(engine.ErrorMessage(), "no handset answered within 2 s");
    const ViewState s = view_.State();
    EXPECT_EQ(s.shownStatus, "no handset answered within 2 s");
    EXPECT_EQ(s.barColor, (Rgb{255, 0, 0}));
    EXPECT_FALSE(engine.Port().IsOpen());
  }
}

TEST_F(UartLoaderTest, StopDuringTheLoaderTransfer) {
  ScriptedHandset handset;
  UartLoader engine(handset.Path());
  engine.SetProgramFolder(home_.path());
  view_.SetCallHook([&engine](const ViewCall& call) {
    if (call.name == "SetBarPosition" && !call.numbers.empty() && call.numbers[0] == 6) engine.RequestStop();
  });
  EXPECT_NE(Run(engine), 0);
  EXPECT_TRUE(engine.StopRequested());
  EXPECT_NE(view_.State().barColor, (Rgb{255, 0, 0}));
  EXPECT_FALSE(engine.ChipIdentified());
}

// The real emulator: the run's preparation for each delivered chip.
TEST_F(UartLoaderTest, PreparesEveryChipOfHandsetSim) {
  for (const char* chip : {"EC,A1", "EC,AA", "20,35", "20,36"}) {
    HandsetSimProcess sim({"serial", "--chip", chip, "--bad", "3,9"});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    RecordingView view;
    UartLoader engine(sim.PtyPath());
    engine.SetProgramFolder(home_.path());
    engine.BindView(&view);
    engine.SetBaudChoice(2);
    EXPECT_EQ(engine.Run(kNoOperation), 0) << chip << " " << engine.ErrorMessage();
    EXPECT_EQ(ChipSection(engine.ChipIdBytes()[0], engine.ChipIdBytes()[1]), chip);
    EXPECT_FALSE(engine.Flash().ibt.IsGoodBlock(3)) << chip;
    EXPECT_FALSE(engine.Flash().ibt.IsGoodBlock(9)) << chip;
    EXPECT_TRUE(engine.Flash().ibt.IsGoodBlock(4)) << chip;
    EXPECT_EQ(view.State().gridRows, engine.Chip().BlockCount + 1) << chip;
  }
}

TEST_F(UartLoaderTest, HandsetSimFaults) {
  struct Case {
    std::vector<std::string> args;
    int32_t result;
  };
  for (const Case& c : {Case{{"--no-echo"}, -1}, Case{{"--unplug-after", "1"}, 100}, Case{{"--noise", "40"}, 0}}) {
    std::vector<std::string> args = {"serial"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HandsetSimProcess sim(args);
    ASSERT_TRUE(sim.Started()) << sim.Error();
    UartLoader engine(sim.PtyPath());
    engine.SetProgramFolder(home_.path());
    EXPECT_EQ(engine.Run(kNoOperation), c.result) << c.args[0] << " " << engine.ErrorMessage();
  }
}

}  // namespace
}  // namespace tarnoset::test
