// tarnoset-cli info against a handset played on a real pseudo-terminal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "cli/run_cli.h"
#include "link/uart/scripted_handset.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Runs the info command in a child process against scripted handsets, simulator processes and a
// port that does not exist, and checks its exit status, text and JSON events. SetUp supplies the
// chip file, Info builds the command line, and JsonLines turns the output into objects whose last
// one carries the outcome. Exit status 0 means success, 1 a failed run, 2 bad usage and 3 an
// interrupted run, while the JSON result holds the more detailed code. InterruptedInfo does its
// own fork and exec, because it has to send a signal in the middle of a run.
class InfoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.Write("FlashChip.ini", ReadSource("resources/FlashChip.ini")); }

  static std::string ReadSource(const std::string& relative) {
    std::ifstream in(SourcePath(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  CliRun Info(const std::string& port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--home", home_.path(), "--port", port};
    // The extra options go before the command word, beside --home and --port.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("info");
    return RunCli(args, home_.path());
  }

  // Unlike a parse with exceptions off, this throws on any line that is not JSON, which fails the
  // calling test.
  static std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  TempDir home_;
};

TEST_F(InfoCommandTest, ShowsChipBadBlocksAndManagerBlock) {
  HandsetScript script;
  script.badBlocks = {5, 1023};
  ScriptedHandset handset(script);
  const CliRun run = Info(handset.Path(), {"--lang", "zh"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("请打开手机！\n"), std::string::npos);
  EXPECT_NE(run.out.find("Get MangrBlk!\n"), std::string::npos);
  EXPECT_NE(run.out.find("chip ID: EC, A1, 00, 15"), std::string::npos);
  EXPECT_NE(run.out.find("chip EC,A1: 1024 blocks of 131072 bytes, pages of 2048 + 64 spare bytes"), std::string::npos);
  EXPECT_NE(run.out.find("bad blocks (2): 5 1023"), std::string::npos);
  EXPECT_NE(run.out.find("manager block: valid"), std::string::npos);
  // No speed change was asked for.
  EXPECT_EQ(run.out.find("改变波特率到921600!"), std::string::npos);
}

TEST_F(InfoCommandTest, JsonEventsAndFinalObject) {
  HandsetScript script;
  script.managerStatus = 0xFF;  // no manager block on the handset
  ScriptedHandset handset(script);
  const CliRun run = Info(handset.Path(), {"--json", "--baud", "921600"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> statuses;
  bool filled = false;
  for (const auto& line : lines) {
    // value() with a default passes over objects that have no event field, where a plain lookup
    // would not do on a const object.
    if (line.value("event", "") == "status") statuses.push_back(line["text"]);
    // Each grid_fill overwrites the flag, so the last one decides.
    if (line.value("event", "") == "grid_fill") filled = line["blocks"] == 1024;
  }
  // Compares the whole list, so a missing, additional or reordered status line fails. The change
  // to 115200 is announced before the one to 921600.
  EXPECT_EQ(statuses, (std::vector<std::string>{"请打开手机！", "改变波特率到115200！", "改变波特率到921600!",
                                                "Get Flash information!", "Get Flash IBT!", "Get MangrBlk!"}));
  EXPECT_TRUE(filled);
  const auto& final = lines.back();
  EXPECT_EQ(final["result"], 0);
  EXPECT_EQ(final["stopped"], false);
  EXPECT_EQ(final["chip"]["block_count"], 1024);
  EXPECT_EQ(final["chip"]["section"], "EC,A1");
  // A chip without bad blocks gives an empty array, not null.
  EXPECT_EQ(final["bad_blocks"], nlohmann::json::array());
  EXPECT_EQ(final["manager_block_valid"], false);
  // The loader was asked to change its speed first.
  const auto frames = handset.Frames();
  // Must be fatal, since frames[0] is read next.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].code, CMD_SET_BAUD_RATE);
  EXPECT_EQ(frames[0].params[0], 921600u);
}

TEST_F(InfoCommandTest, UnknownChipFailsWithItsCode) {
  HandsetScript script;
  script.id = {0x12, 0x34, 0x00, 0x00};  // no such chip in the file
  ScriptedHandset handset(script);
  const CliRun run = Info(handset.Path(), {"--json"});
  EXPECT_EQ(run.status, 1) << run.out;
  const auto lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  // The run's own code is in the JSON result; the process only exits with 1.
  EXPECT_EQ(lines.back()["result"], -7);
  bool unknown = false;
  for (const auto& line : lines) unknown = unknown || (line.value("text", "") == "未知芯片类型！");
  EXPECT_TRUE(unknown);
}

TEST_F(InfoCommandTest, PortThatCannotBeOpened) {
  // Nothing creates this file in the temporary home, so opening it fails before any handset is
  // involved.
  const CliRun run = Info(home_.File("no-such-port"), {"--json"});
  EXPECT_EQ(run.status, 1);
  const auto lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["result"], -3001);
  EXPECT_EQ(lines.back()["error"], "打开串口失败！");
  EXPECT_EQ(lines.back()["status"], "打开串口失败！");
}

TEST_F(InfoCommandTest, AgainstHandsetSimAt921600) {
  // Block 4000 exists only because this chip has 4096 blocks; on a 1024-block chip it would be out
  // of range.
  HandsetSimProcess sim({"serial", "--chip", "20,36", "--bad", "12,4000", "--pace"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun run = Info(sim.PtyPath(), {"--json", "--baud", "921600"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Taken by value: the vector is a temporary, and a reference to its last element would dangle
  // after this statement.
  const auto final = JsonLines(run.out).back();
  EXPECT_EQ(final["chip"]["section"], "20,36");
  EXPECT_EQ(final["chip"]["block_count"], 4096);
  EXPECT_EQ(final["chip"]["page_size"], 512);
  EXPECT_EQ(final["bad_blocks"], nlohmann::json::array({12, 4000}));
  EXPECT_EQ(final["manager_block_valid"], false);  // small-page chips keep none to read
}

TEST_F(InfoCommandTest, BadBlocksAreShownWhenALaterPhaseFails) {
  // A handset with a record whose every answer carries a wrong CRC, four
  // attempts of it: -80, but the IBT was read.
  TempDir dir;
  const std::string image = dir.File("flash.img");
  { HandsetSimProcess create({"serial", "--chip", "EC,A1", "--bad", "7,300", "--image", image}); }
  std::string record(4108, '\0');
  for (size_t at : {size_t{0}, size_t{4104}}) record.replace(at, 4, "\x04\x03\x02\x01");
  record[4] = 1;
  dir.Write("record.bin", record);
  ASSERT_EQ(RunHandsetSim({"program", "--image", image, "--block", "1023", "--file", dir.File("record.bin")}).status,
            0);
  HandsetSimProcess sim({"serial", "--image", image, "--corrupt-read-crc", "1-4"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun run = Info(sim.PtyPath(), {"--json"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto final = JsonLines(run.out).back();
  EXPECT_EQ(final["result"], -80);
  EXPECT_EQ(final["bad_blocks"], nlohmann::json::array({7, 300}));
  EXPECT_EQ(final["manager_block_valid"], false);
}

// The chip of the chip parameter file's own example (EC,76: 4096 blocks of
// 16 KB, pages of 512 + 16), answering four different ID bytes.
TEST_F(InfoCommandTest, TheExampleChipIsKnownToTheDeliveredFile) {
  // 16K is 16 * 1024 = 16384, the block size expected in the output. The chip's name comes from
  // the first two ID bytes, EC and 76, while all four are printed.
  HandsetSimProcess sim({"serial", "--geometry", "4096,16K,512,16", "--id", "EC,76,5A,3F", "--bad", "100"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun run = Info(sim.PtyPath());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("chip ID: EC, 76, 5A, 3F\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chip EC,76: 4096 blocks of 16384 bytes, pages of 512 + 16 spare bytes\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("bad blocks (1): 100\n"), std::string::npos) << run.out;
}

// Runs info on a handset that is never switched on, interrupts it once its
// first status line is out, and returns the exit status and what followed.
std::pair<int, std::string> InterruptedInfo(const std::string& home, const std::vector<std::string>& extra) {
  HandsetScript script;
  script.announce = false;  // a handset that is never switched on
  ScriptedHandset handset(script);
  const std::string program = BinDir() + "tarnoset-cli";
  std::vector<std::string> args = {program, "--home", home, "--lang", "zh", "--port", handset.Path()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("info");
  int out[2];
  if (pipe(out) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return {-1, ""};
  close(out[1]);
  // The first status line comes from the running engine: Ctrl-C is in its hands by then.
  std::string seen;
  char c = 0;
  while (seen.find("请打开手机！") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
  while (seen.back() != '\n' && read(out[0], &c, 1) == 1) seen += c;
  kill(pid, SIGINT);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, ""};
  std::string rest;
  while (read(out[0], &c, 1) == 1) rest += c;
  close(out[0]);
  return {WEXITSTATUS(status), rest};
}

TEST_F(InfoCommandTest, CtrlCStopsTheRunAndExitsWith3) {
  const auto [status, rest] = InterruptedInfo(home_.path(), {});
  EXPECT_EQ(status, 3);
  EXPECT_NE(rest.find("stopped"), std::string::npos);
}

TEST_F(InfoCommandTest, CtrlCInJsonGivesAStoppedResultWithoutErrorText) {
  // rest begins after the first status line, so that line is not among the parsed objects.
  const auto [status, rest] = InterruptedInfo(home_.path(), {"--json"});
  EXPECT_EQ(status, 3);
  const auto lines = JsonLines(rest);
  ASSERT_FALSE(lines.empty()) << rest;
  const auto& final = lines.back();
  EXPECT_EQ(final["stopped"], true);
  // A stop is no success: result is not 0 although error stays empty.
  EXPECT_NE(final["result"], 0);
  EXPECT_EQ(final["error"], "");
  EXPECT_EQ(final["status"], "请打开手机！");
  // The handset never announced itself, so no chip was identified and the field is null.
  EXPECT_EQ(final["chip"], nullptr);
  for (const auto& line : lines) EXPECT_NE(line.value("event", ""), "bar_color") << "a stopped run keeps its bar";
}

TEST_F(InfoCommandTest, BadUsage) {
  // The first run names no port and the second asks for a speed that is not accepted; both count
  // as bad usage, not as a failed run.
  EXPECT_EQ(RunCli({"--home", home_.path(), "info"}, home_.path()).status, 2);
  EXPECT_EQ(RunCli({"--port", "/dev/null", "--baud", "9600", "info"}, home_.path()).status, 2);
}

// An area whose end lies below its start is refused before any port is
// opened (the port here does not exist: a started run would fail with 1).
TEST_F(InfoCommandTest, AnAreaEndingBelowItsStartIsBadUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // 0x3FFFF is one below 0x40000, the closest end that is refused. In the second case 20000 lies
  // below 40000 whether read as decimal or hex. The end is inclusive, so equal values still cover
  // a byte.
  const Case cases[] = {
      {{"read", "--range", "area", "--start", "0x40000", "--end", "0x3FFFF"}, 2},
      {{"erase", "--range", "area", "--start", "40000", "--end", "20000"}, 2},
      {{"read", "--range", "area", "--start", "0x40000", "--end", "0x40000"}, 1},  // one byte: runs
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--home", home_.path(), "--port", home_.File("no-such-port")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunCli(args, home_.path());
    // Positions 4 and 6 are the start and end values, so a new case must keep this order of
    // arguments.
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[4] << ".." << c.args[6] << ": " << run.err;
    if (c.status == 2) {
      EXPECT_NE(run.err.find("below the start"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace tarnoset::test
