// orvask-ctl and orvask-trace as programs: steps in, one JSON object per step out.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <sstream>

#include "common/tick.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of environ to the program. RunProgram copies it so that a child
// sees the test's own environment plus its additions.
extern char** environ;

namespace tarnoset::orvask::test {
namespace {

// One finished run. A status of -1 means that the program could not be started, a value no exit
// code can take. lines holds just the JSON objects of stdout, while out and err keep the full text
// for failure messages.
struct ProgramRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
  std::string out;
  std::string err;
};

// Runs a program of the build to its end (killed after 30 s).
ProgramRun RunProgram(const tarnoset::test::TempDir& dir, const std::string& program, std::vector<std::string> args,
                      const std::vector<std::string>& extraEnvironment = {}) {
  // Output goes to files, not pipes, so a child that prints a lot cannot block while this function
  // merely polls for its end. A second run in the same directory truncates them, which is harmless
  // because each run's text has been copied into its ProgramRun by then.
  const std::string outPath = dir.File("stdout.txt");
  const std::string errPath = dir.File("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string path = tarnoset::test::BinDir() + program;
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  // The pointers are taken once args has its final size, because inserting another string could
  // move the ones already there.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Additions come before the inherited variables, so a lookup from the front finds them first if
  // a name occurs twice.
  std::vector<std::string> environment(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  ProgramRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const uint32_t start = TickCount();
  // With WNOHANG, waitpid returns 0 while the child still runs, which leaves room to check the
  // time limit between polls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (TicksSince(start) > 30000) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child and fills status with the signal, so the line
      // below reports 128 + 9 = 137.
      waitpid(pid, &status, 0);
      break;
    }
    SleepMs(5);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = dir.Read("stdout.txt");
  run.err = dir.Read("stderr.txt");
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines of plain text are skipped, but a line that starts with a brace and is not valid JSON
    // throws and so fails the test.
    if (!line.empty() && line[0] == '{') run.lines.push_back(nlohmann::json::parse(line));
  }
  return run;
}

std::string Status(const nlohmann::json& line) { return line.at("status").get<std::string>(); }

TEST(OrvaskCtl, StepsReachTheSimulatedDevice) {
  tarnoset::test::TempDir dir;
  const ProgramRun run = RunProgram(dir, "orvask-ctl",
                                    {"--sim",
                                     "--sim-upload",
                                     "a1a2a3",
                                     "list",
                                     "open",
                                     "ioctl IOCTL_GET_DEVICE_DESCRIPTOR out=18",
                                     "ioctl,0x22200C,out=65535",
                                     "dnload 0 0102030405",
                                     "getstatus",
                                     "dnload 1",
                                     "getstatus",
                                     "upload 0 out=16",
                                     "ioctl DFU_GETSTATE in=@config out=1",
                                     "ioctl 0x222048 in=0102",
                                     "pnp query-remove",
                                     "pnp cancel-remove",
                                     "pnp remove",
                                     "close",
                                     "pnp remove",
                                     "list"});
  // Several steps below are refused on purpose. The exit code is still 0, so a step's failure
  // shows in its own status and not in the program's.
  ASSERT_EQ(run.status, 0) << run.err;
  // Objects come in step order, so lines[i] belongs to the step at index i, counting from list as
  // 0 and leaving out the options.
  ASSERT_EQ(run.lines.size(), 17u) << run.out;
  EXPECT_EQ(run.lines[0]["step"], "list");
  EXPECT_EQ(run.lines[0]["bytes"], 1);
  EXPECT_EQ(run.lines[0]["paths"][0], "\\\\?\\USB#VID_1209&PID_0001#1#{2a0bb37d-7676-4393-b666-7dc30a9f51e9}");
  EXPECT_EQ(Status(run.lines[1]), "0x00000000");
  // Output is hex with two digits per byte: these 36 digits are the 18 bytes asked for.
  EXPECT_EQ(run.lines[2]["out"], "120100020000004009120100000101020301");
  // The step offers room for 65535 bytes, but bytes tells how many the driver returned.
  EXPECT_EQ(run.lines[3]["bytes"], 27);
  EXPECT_EQ(run.lines[4]["bytes"], 5);
  // The fifth of the six bytes is the state: 05 here, 02 after the zero-length block, and the same
  // 02 alone from DFU_GETSTATE.
  EXPECT_EQ(run.lines[5]["out"], "000000000500");  // dfuDNLOAD_IDLE
  EXPECT_EQ(run.lines[6]["bytes"], 0);             // the zero-length block
  EXPECT_EQ(run.lines[7]["out"], "000000000200");  // manifested: dfuIDLE
  // The step asks for 16 bytes and gets the three given with --sim-upload.
  EXPECT_EQ(run.lines[8]["out"], "a1a2a3");
  EXPECT_EQ(run.lines[9]["out"], "02");
  EXPECT_EQ(Status(run.lines[10]), "0xC0000010");
  EXPECT_EQ(Status(run.lines[11]), "0xC0000001");  // a handle is open
  EXPECT_EQ(Status(run.lines[12]), "0x00000000");
  // The handle from the open step still blocks removal. After close, at index 14, the same step
  // succeeds at index 15.
  EXPECT_EQ(Status(run.lines[13]), "0xC0000001");  // query refused, cancelled
  EXPECT_EQ(Status(run.lines[15]), "0x00000000");
  // For list, bytes is the number of paths: 1 at the start, 0 once the device is removed.
  EXPECT_EQ(run.lines[16]["bytes"], 0);
  for (const auto& line : run.lines) {
    EXPECT_TRUE(line.contains("step") && line.contains("status") && line.contains("bytes") && line.contains("out"));
  }
}

TEST(OrvaskCtl, ScriptTimeLimitAbortAndTrace) {
  tarnoset::test::TempDir dir;
  dir.Write("steps.txt",
            "# a silent device\n"
            "open\n"
            "timeout 1          # 0.2 s\n"
            "dnload 0 01\n"
            "timeout 50         # 5.1 s: only the abort ends the next one\n"
            "bg dnload 1 02\n"
            "# the abort comes once the device holds the background download\n"
            "unanswered 2\n"
            "ioctl IOCTL_ABORT_COM\n"
            "join\n"
            "dnload 2 03\n"
            "close\n");
  // The fault leaves the first two downloads unanswered, blocks 0 and 1. Block 2 is answered
  // again, which the last check on run.lines relies on.
  const ProgramRun run = RunProgram(dir, "orvask-ctl",
                                    {"--sim", "--sim-fault", "noanswer:dnload:0:2", "--trace", dir.File("trace.bin"),
                                     "--script", dir.File("steps.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 10u) << run.out;
  // Index 2 is the first download; its limit is (1 + 1) tenths of a second.
  EXPECT_EQ(Status(run.lines[2]), "0xC0000001");  // given up after 0.2 s
  // The abort comes only once the device holds the background download.
  EXPECT_EQ(run.lines[4]["step"], "unanswered 2");
  EXPECT_EQ(Status(run.lines[4]), "0x00000000");
  // The count includes the download that was given up earlier, since just one is still pending
  // here.
  EXPECT_EQ(run.lines[4]["bytes"], 2);
  // The abort wakes the background download, whose thread then prints its line
  // while the abort's own line is printed: the two come in either order.
  const bool abortFirst = run.lines[5]["step"] == "ioctl IOCTL_ABORT_COM";
  const nlohmann::json& abort = run.lines[abortFirst ? 5 : 6];
  const nlohmann::json& background = run.lines[abortFirst ? 6 : 5];
  EXPECT_EQ(abort["step"], "ioctl IOCTL_ABORT_COM");
  EXPECT_EQ(Status(abort), "0x00000000");
  EXPECT_EQ(background["step"], "bg dnload 1 02");
  EXPECT_EQ(Status(background), "0xC0000001");
  // Index 7 is join, so this is the download of one byte after the abort: the abort did not spoil
  // later requests.
  EXPECT_EQ(run.lines[8]["bytes"], 1);

  const ProgramRun trace = RunProgram(dir, "orvask-trace", {dir.File("trace.bin")});
  ASSERT_EQ(trace.status, 0) << trace.err;
  // The leading space follows the time stamp and the newline ends the record, so the whole message
  // has to match.
  EXPECT_NE(trace.out.find(" Usb checked: DriverEntry completed\n"), std::string::npos);
  EXPECT_NE(trace.out.find(" Usb checked: DeviceIoControl: 1 bytes written\n"), std::string::npos);
  EXPECT_NE(trace.out.find(" Usb checked: DebugPrint logging ended\n"), std::string::npos);
}

TEST(OrvaskCtl, TraceFileFromTheEnvironment) {
  tarnoset::test::TempDir dir;
  // There is no --trace option here, so the trace file can come from nowhere but the added
  // variable.
  const ProgramRun run =
      RunProgram(dir, "orvask-ctl", {"--sim", "open", "close"}, {"ORVASK_TRACE_FILE=" + dir.File("env.bin")});
  ASSERT_EQ(run.status, 0) << run.err;
  const ProgramRun trace = RunProgram(dir, "orvask-trace", {dir.File("env.bin")});
  EXPECT_NE(trace.out.find(" Usb checked: Close\n"), std::string::npos) << trace.out;
}

TEST(OrvaskCtl, BadUsageRunsNothing) {
  tarnoset::test::TempDir dir;
  // Each row breaks one rule, for example an odd number of hex digits (123), a block number above
  // 65535, or a step without --sim.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--sim", "open", "frobnicate"},
                                             {"--sim", "ioctl NOT_A_CODE"},
                                             {"--sim", "ioctl 0x222004 in=123"},
                                             {"--sim", "dnload 70000"},
                                             {"--sim", "close x=1"},
                                             {"--sim", "--sim-fault", "stall:nothing", "list"},
                                             {"open"}}) {
    const ProgramRun run = RunProgram(dir, "orvask-ctl", args);
    EXPECT_EQ(run.status, 2) << args.back();
    // The first row has a valid open before the unknown step, so empty output shows that the steps
    // are checked before the first one runs.
    EXPECT_TRUE(run.lines.empty()) << args.back();
  }
  // Exit code 2 stands for bad usage, 1 for a well-formed call whose file cannot be read.
  EXPECT_EQ(RunProgram(dir, "orvask-trace", {}).status, 2);
  EXPECT_EQ(RunProgram(dir, "orvask-trace", {dir.File("missing.bin")}).status, 1);
}

}  // namespace
}  // namespace tarnoset::orvask::test
