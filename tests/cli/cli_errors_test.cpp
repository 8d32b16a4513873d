// Failures a person can act on: the port that would not open, a typo on the
// command line, a missing FlashChip.ini, a table that is no table; and the
// version and help of every program.

#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_cli.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Starts the command-line programs with a port, argument or file that is wrong and checks the exit
// status and the words the user gets. Status 2 is expected for bad usage, 1 for a valid command
// that then failed. The fixture puts the source tree's FlashChip.ini into a temporary home, so
// that a failure comes from the case's own mistake. JSON runs are judged by the last object on
// stdout, text runs by stderr. The pty cases set lock, owner or mode on the slave first, because
// the program opens the port by its path.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(SourcePath(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the last line's object, so progress events before the result are dropped. Empty
// output gives a null value; a last line that is no JSON gives a discarded value, since the
// `false` turns parse exceptions off.
nlohmann::json LastJson(const std::string& out) {
  std::istringstream in(out);
  nlohmann::json last;
  for (std::string line; std::getline(in, line);) last = nlohmann::json::parse(line, nullptr, false);
  return last;
}

// A pseudo-terminal pair; the slave is a real serial-like device.
struct Pty {
  // `path` stays empty when openpty fails, which is what the tests assert on before they touch the
  // descriptors.
  Pty() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  // The -1 defaults keep this from closing descriptors that were never opened.
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Must stay open while the program runs: closing the master hangs up the slave.
  int master = -1;
  int slave = -1;
  std::string path;
};

class CliErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("FlashChip.ini", ReadSource("resources/FlashChip.ini"));
    // Readable by the unprivileged user of the permission case.
    chmod(home_.path().c_str(), 0755);
    // The folder's search bit is not enough: uid 65534 also needs the read bit for others on the
    // file itself.
    chmod(home_.File("FlashChip.ini").c_str(), 0644);
  }
  // `info` takes no table and no range, so the port is the only thing that varies between the
  // callers. --json puts the reason into the final object, where `detail` can be read apart from
  // `error`.
  CliRun Info(const std::string& port, const RunAs& as = {}) {
    return RunCli({"--home", home_.path(), "--port", port, "--json", "info"}, home_.path(), as);
  }
  TempDir home_;
};

TEST_F(CliErrorsTest, APortThatIsNoTerminalSaysSo) {
  home_.Write("not-a-port", "plain file");
  const CliRun run = Info(home_.File("not-a-port"));
  EXPECT_EQ(run.status, 1);
  const nlohmann::json final = LastJson(run.out);
  EXPECT_EQ(final["event"], "result");
  // -3001 is expected for every port in these tests that could not be opened; only `detail` tells
  // the causes apart.
  EXPECT_EQ(final["result"], -3001);
  EXPECT_EQ(final["error"], "打开串口失败！");  // the system's own text stays
  const std::string detail = final.value("detail", "");
  EXPECT_NE(detail.find(home_.File("not-a-port")), std::string::npos) << detail;
  EXPECT_NE(detail.find("not a terminal"), std::string::npos) << detail;
  EXPECT_NE(detail.find("handset-sim"), std::string::npos) << detail;
}

TEST_F(CliErrorsTest, APortHeldByAnotherProgramNamesIt) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  // This process holds the port the way another tarnoset-cli would.
  ASSERT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  // A flock belongs to the open file description, and the program's own open of the path makes a
  // new one, so it meets this lock although the test holds it on the same device.
  const CliRun run = Info(pty.path);
  EXPECT_EQ(run.status, 1);
  const nlohmann::json final = LastJson(run.out);
  EXPECT_EQ(final["result"], -3001);
  const std::string detail = final.value("detail", "");
  EXPECT_NE(detail.find(pty.path), std::string::npos) << detail;
  EXPECT_NE(detail.find(std::strerror(EBUSY)), std::string::npos) << detail;
  // The holder is this test process, hence getpid(). The match ends at the parenthesis and leaves
  // open what is printed after it.
  EXPECT_NE(detail.find("held by " + std::to_string(getpid()) + " ("), std::string::npos) << detail;
}

TEST_F(CliErrorsTest, APortWithoutPermissionPointsAtTheGroupAndTheRule) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  RunAs as;
  // Mode bits do not stop root, so a run as root would open the port and the test would see no
  // EACCES.
  if (geteuid() == 0) {
    // Root opens anything: the run is made as nobody, on a port only root may use.
    as.uid = 65534;
    as.gid = 65534;
    ASSERT_EQ(fchown(pty.slave, 0, 0), 0);
  }
  ASSERT_EQ(fchmod(pty.slave, 0600), 0);
  // Without root the test's user owns the slave, and 0600 would still let the owner in; mode 0
  // shuts the owner out too. The descriptor already open is not affected.
  if (geteuid() != 0) {
    ASSERT_EQ(fchmod(pty.slave, 0), 0);
  }
  const CliRun run = Info(pty.path, as);
  // Status 125 means that the change of user failed. The assertion ends the test there, because
  // the checks below would judge the wrong failure.
  ASSERT_NE(run.status, 125) << "could not switch to an unprivileged user";
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const nlohmann::json final = LastJson(run.out);
  EXPECT_EQ(final["result"], -3001);
  const std::string detail = final.value("detail", "");
  EXPECT_NE(detail.find(pty.path), std::string::npos) << detail;
  EXPECT_NE(detail.find(std::strerror(EACCES)), std::string::npos) << detail;
  EXPECT_NE(detail.find("usermod -aG"), std::string::npos) << detail;
  EXPECT_NE(detail.find("udev rule"), std::string::npos) << detail;
}

// Whom the advice sends where: a port that its group may use is joined
// through that group; one that only its owner may open (mode 0600), or whose
// group is root, is given to the user with a udev rule or through dialout,
// never by joining root's group.
TEST_F(CliErrorsTest, PermissionAdviceFollowsWhoMayOpenThePort) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the port to another owner needs root";
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout here";
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    // Each text in `says` has to occur in `detail`, and no text in `never` may.
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  // The third row differs from the first only in its mode: 0600 has no group bits, so a member of
  // dialout still could not open the port, and "Join the group" moves from `says` to `never`.
  const Case cases[] = {
      {"group dialout, 0660",
       dialout->gr_gid,
       0660,
       {"Join the group that owns it (dialout)", "usermod -aG dialout"},
       {"only its owner"}},
      {"owner only, 0600",
       0,
       0600,
       {"Only its owner (root) may open it", "udev rule", "usermod -aG dialout"},
       {"-aG root", "Join the group"}},
      {"owner only, group dialout, 0600",
       dialout->gr_gid,
       0600,
       {"Only its owner (root) may open it", "udev rule"},
       {"Join the group"}},
      {"group root, 0660", 0, 0660, {"udev rule", "usermod -aG dialout"}, {"-aG root", "Join the group"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(fchown(pty.slave, 0, c.group), 0);
    ASSERT_EQ(fchmod(pty.slave, c.mode), 0);
    // 65534 is neither the owner nor the group in any row, and both modes give others nothing, so
    // each open has to end in EACCES.
    const CliRun run = Info(pty.path, RunAs{{}, 65534, 65534});
    ASSERT_NE(run.status, 125) << "could not switch to an unprivileged user";
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string detail = LastJson(run.out).value("detail", "");
    EXPECT_NE(detail.find(std::strerror(EACCES)), std::string::npos) << detail;
    for (const std::string& text : c.says) EXPECT_NE(detail.find(text), std::string::npos) << text << ": " << detail;
    for (const std::string& text : c.never) EXPECT_EQ(detail.find(text), std::string::npos) << text << ": " << detail;
  }
}

// An empty --home (a variable that was not set, "--home $DIR") is a
// mistake, not a wish for the default folder.
TEST_F(CliErrorsTest, AnEmptyHomeIsBadUsage) {
  // Covers both spellings, the option after the command, and runs that need no handset (--version,
  // ptt show), so the empty value has to be refused before any of them does its work.
  const std::vector<std::vector<std::string>> cases = {
      {"--home", "", "--port", "/dev/null", "info"},    {"--home=", "--port", "/dev/null", "info"},
      {"--port", "/dev/null", "info", "--home", ""},    {"--home", "", "--version"},
      {"--json", "--home", "", "ptt", "show", "x.ptt"},
  };
  for (const auto& args : cases) {
    const CliRun run = RunCli(args, home_.path());
    EXPECT_EQ(run.status, 2) << args.back() << ": " << run.out << run.err;
    // Both streams are searched because the --json row reports on stdout and the text rows on
    // stderr.
    EXPECT_NE((run.out + run.err).find("--home"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("Program folder"), std::string::npos) << run.out;
  }
  const CliRun json = RunCli({"--json", "--home", "", "ptt", "show", "x.ptt"}, home_.path());
  EXPECT_EQ(LastJson(json.out)["exit"], 2) << json.out;
}

// --lang zh is given because the text output is expected to start with the Chinese message; the
// JSON case above expects the same message in `error` without it. The bracketed explanation and
// the line with path and errno text come in addition.
TEST_F(CliErrorsTest, TextModeGivesTheReasonBesideTheSystemsText) {
  const CliRun run =
      RunCli({"--home", home_.path(), "--lang", "zh", "--port", home_.File("no-such-port"), "info"}, home_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("failed: 打开串口失败！ (the serial port could not be opened (result -3001))"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(home_.File("no-such-port") + ": " + std::strerror(ENOENT)), std::string::npos) << run.err;
}

TEST_F(CliErrorsTest, TyposGetTheNearestCommandOrOption) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // x.ptt is never created, so status 2 also means that the words are checked before the file is
  // opened. `says` is matched as a substring: the '--verfy' row passes with or without a
  // suggestion after it.
  const Case cases[] = {
      {{"upgarde", "--ptt", "x.ptt"}, "unknown command 'upgarde': did you mean 'upgrade'?"},
      {{"--prot", "/dev/ttyUSB0", "info"}, "unknown option '--prot': did you mean '--port'?"},
      {{"ptt", "shwo", "x.ptt"}, "unknown command of ptt 'shwo': did you mean 'show'?"},
      {{"--port", "/dev/null", "erase", "--rnage", "fs"}, "unknown option '--rnage': did you mean '--range'?"},
      {{"--port", "/dev/null", "read", "--verfy"}, "unknown option '--verfy'"},
      {{"flash-everything"}, "unknown command 'flash-everything'"},
  };
  for (const Case& c : cases) {
    const CliRun run = RunCli(c.args, home_.path());
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A word far from every name gets no guess.
  EXPECT_EQ(RunCli({"flash-everything"}, home_.path()).err.find("did you mean"), std::string::npos);
}

TEST_F(CliErrorsTest, UsageErrorsAreJsonWithJson) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "upgarde"}, {"--json", "info"}, {"--json", "--baud", "12", "info"}, {"--json", "erase"}}) {
    const CliRun run = RunCli(args, home_.path());
    EXPECT_EQ(run.status, 2);
    // Parses the whole of stdout at once, not its last line, so a second object or any stray text
    // makes the parse fail.
    const nlohmann::json final = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(final.is_object()) << run.out;
    EXPECT_EQ(final["event"], "result");
    EXPECT_EQ(final["exit"], 2);
    EXPECT_EQ(final["schema"], 1);
    EXPECT_FALSE(final["error"].get<std::string>().empty());
    // With --json the error must not be split over two streams: a caller that reads stdout alone
    // gets all of it.
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliErrorsTest, EachSubcommandsHelpShowsTheGlobalOptions) {
  // None of these rows gives the port or table that a real run needs, so help has to be answered
  // before missing arguments are complained about.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"upgrade", "--help"},
                                                                                    {"read", "--help"},
                                                                                    {"erase", "--help"},
                                                                                    {"info", "--help"},
                                                                                    {"ptt", "show", "--help"}}) {
    const CliRun run = RunCli(args, home_.path());
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--port", "--baud", "--json", "--home", "--debug"}) {
      EXPECT_NE(run.out.find(option), std::string::npos) << args[0] << " help lacks " << option;
    }
  }
}

TEST_F(CliErrorsTest, AnEmptyProgramFolderNamesTheMissingFile) {
  TempDir empty;
  // /dev/null is no terminal either, yet the message has to be about the missing file. A second
  // folder is needed because SetUp has already put FlashChip.ini into home_.
  const CliRun run = RunCli({"--home", empty.path(), "--port", "/dev/null", "info"}, empty.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("FlashChip.ini not found in " + empty.path()), std::string::npos) << run.err;
}

TEST_F(CliErrorsTest, AGarbageTableSaysWhatIsWrong) {
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the E would become part of it.
  static const char kGarbage[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0 not a table at all";
  // The explicit length keeps the bytes after the embedded zeros; built from the pointer alone,
  // the string would end at the first zero. The -1 drops the terminator.
  home_.Write("garbage.ptt", std::string(kGarbage, sizeof kGarbage - 1));
  const CliRun show = RunCli({"ptt", "show", home_.File("garbage.ptt")}, home_.path());
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("not a partition table: no [partition_table_config_start] section"), std::string::npos)
      << show.err;
  // The command line itself is valid, so a bad table gives status 1, not 2. The reason has to
  // appear beside the Chinese message.
  const CliRun upgrade = RunCli(
      {"--home", home_.path(), "--lang", "zh", "--port", "/dev/null", "upgrade", "--ptt", home_.File("garbage.ptt")},
      home_.path());
  EXPECT_EQ(upgrade.status, 1);
  EXPECT_NE(upgrade.err.find("解析PTT文件错误！"), std::string::npos) << upgrade.err;
  EXPECT_NE(upgrade.err.find("not a partition table"), std::string::npos) << upgrade.err;
}

TEST(ProgramsTest, EveryProgramTellsItsVersion) {
  TempDir dir;
  for (const char* program : {"tarnoset-cli", "handset-sim", "orvask-ctl", "orvask-trace"}) {
    const CliRun run = RunProgram(BinDir() + program, {"--version"}, dir.path());
    EXPECT_EQ(run.status, 0) << program;
    // rfind with position 0 can only match at the start, so this is a prefix test. The space keeps
    // a longer program name from passing.
    EXPECT_EQ(run.out.rfind(std::string(program) + " ", 0), 0u) << run.out;
  }
}

TEST(ProgramsTest, BadUsageExitsWith2) {
  TempDir dir;
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  // The last row has no arguments at all: for orvask-trace that alone is bad usage.
  const Case cases[] = {
      {"tarnoset-cli", {"--no-such-option"}},
      {"handset-sim", {"serial", "--no-such-option"}},
      {"orvask-ctl", {"--sim", "--no-such-option"}},
      {"orvask-ctl", {"--sim", "--sim-vid", "not-a-number"}},
      {"orvask-trace", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProgram(BinDir() + c.program, c.args, dir.path()).status, 2) << c.program;
  }
}

}  // namespace
}  // namespace tarnoset::test
