// Where an installed tarnoset-cli keeps its files: a copy of the program laid
// out as an install (bin/ and share/tarnoset/) in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/run_cli.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace tarnoset::test {
namespace {

// Checks which program folder the command-line tool picks and when it fills that folder with the
// shipped chip file. SetUp builds an install tree in a temporary folder, and Version runs the
// copied program there with a chosen environment. The tests then read the folder reported in the
// output and look at the files on disk. The last test stands apart and runs the program from the
// build tree.
class InstalledFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_.File("usr/bin"));
    fs::create_directories(root_.File("usr/share/tarnoset"));
    fs::copy_file(BinDir() + "tarnoset-cli", root_.File("usr/bin/tarnoset-cli"));
    shipped_ = ReadFile(SourcePath("resources/FlashChip.ini"));
    // Lies in share/tarnoset next to bin, where the copied program is expected to find the file to
    // hand out.
    root_.Write("usr/share/tarnoset/FlashChip.ini", shipped_);
    program_ = root_.File("usr/bin/tarnoset-cli");
  }
  CliRun Version(std::vector<std::string> env) {
    // TARNOSET_HOME wins over the user's folder, so a value from the tester's own environment must
    // not reach these runs.
    env.push_back("-TARNOSET_HOME");
    return RunProgram(program_, {"--version"}, root_.path(), RunAs{env});
  }
  TempDir root_;
  std::string program_;
  std::string shipped_;
};

TEST_F(InstalledFolderTest, FirstUseMakesTheUserFolderWithTheShippedChipFile) {
  const std::string xdg = root_.File("xdg");
  // The xdg folder does not exist yet; asking for the version is enough to create it.
  const CliRun run = Version({"XDG_DATA_HOME=" + xdg});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Program folder: " + xdg + "/tarnoset/ (XDG_DATA_HOME)"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(xdg + "/tarnoset/FlashChip.ini"), shipped_);

  // A chip file the user has edited stays as it is.
  root_.Write("xdg/tarnoset/FlashChip.ini", "[EC,A1]\r\nBLOCK_NUM=1\r\n");
  // The second run finds the file already there. Comparing the exact bytes, \r\n included, shows
  // it was neither replaced nor rewritten.
  ASSERT_EQ(Version({"XDG_DATA_HOME=" + xdg}).status, 0);
  EXPECT_EQ(ReadFile(xdg + "/tarnoset/FlashChip.ini"), "[EC,A1]\r\nBLOCK_NUM=1\r\n");
}

TEST_F(InstalledFolderTest, WithoutXdgDataHomeItIsUnderHome) {
  const CliRun run = Version({"-XDG_DATA_HOME", "HOME=" + root_.File("home")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(root_.File("home/.local/share/tarnoset/")), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(root_.File("home/.local/share/tarnoset/FlashChip.ini")), shipped_);
}

TEST_F(InstalledFolderTest, TarnosetHomeAndHomeOptionWin) {
  const std::string xdg = "XDG_DATA_HOME=" + root_.File("xdg");
  // Calls RunProgram directly, because Version takes TARNOSET_HOME away. Each run sets one more
  // source than the last winner: the variable beats XDG_DATA_HOME, then --home beats both.
  const CliRun env = RunProgram(program_, {"--version"}, root_.path(), RunAs{{xdg, "TARNOSET_HOME=/srv/station"}});
  EXPECT_NE(env.out.find("Program folder: /srv/station/ (TARNOSET_HOME)"), std::string::npos) << env.out;
  const CliRun option = RunProgram(program_, {"--home", "/srv/other", "--version"}, root_.path(),
                                   RunAs{{xdg, "TARNOSET_HOME=/srv/station"}});
  EXPECT_NE(option.out.find("Program folder: /srv/other/ (--home)"), std::string::npos) << option.out;
  // Neither made the user's folder.
  EXPECT_FALSE(root_.Exists("xdg/tarnoset"));
}

TEST_F(InstalledFolderTest, HelpNamesTheFolderToo) {
  const CliRun run =
      RunProgram(program_, {"--help"}, root_.path(), RunAs{{"XDG_DATA_HOME=" + root_.File("xdg"), "-TARNOSET_HOME"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Program folder: " + root_.File("xdg") + "/tarnoset/"), std::string::npos) << run.out;
}

// A home whose ~/.local/share the user cannot read (or a partition table in
// a folder the user cannot enter): every command ends with exit 1 and a
// message that names the place, as text and as JSON, instead of an abort.
TEST_F(InstalledFolderTest, AFolderThatCannotBeReadEndsWithAMessageNamingIt) {
  namespace fs = std::filesystem;
  fs::create_directories(root_.File("home/.local/share"));
  fs::create_directories(root_.File("locked"));
  root_.Write("locked/fw.ptt", "[partition_table_config_start]\r\nnumber_of_partition=0\r\n");
  OpenForOthers(root_.path(), false);
  fs::permissions(root_.File("home/.local/share"), fs::perms::none);
  fs::permissions(root_.File("locked"), fs::perms::none);
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the place the message must name
  };
  const std::string share = root_.File("home/.local/share");
  const std::string ptt = root_.File("locked/fw.ptt");
  const std::vector<Case> cases = {
      {{"--port", "/dev/null", "info"}, share},
      {{"--port", "/dev/null", "read", "--range", "code"}, share},
      {{"--port", "/dev/null", "erase", "--range", "code", "--yes"}, share},
      {{"--port", "/dev/null", "upgrade", "--ptt", ptt}, share},
      {{"upgrade", "--dry-run", "--ptt", ptt, "--chip", "EC,A1"}, share},
      {{"upgrade", "--dry-run", "--ptt", ptt}, ptt},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      SCOPED_TRACE(args[json ? 3 : 2] + (json ? " --json" : ""));
      const CliRun run = RunProgram(program_, args, root_.path(),
                                    RunAs{{"-XDG_DATA_HOME", "-TARNOSET_HOME", "HOME=" + root_.File("home")},
                                          static_cast<int>(kUnprivilegedId),
                                          static_cast<int>(kUnprivilegedId)});
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
      const std::string& said = json ? run.out : run.err;
      EXPECT_NE(said.find(c.named), std::string::npos) << said;
      if (json) {
        EXPECT_NE(run.out.find("\"event\":\"result\""), std::string::npos) << run.out;
      }
    }
  }
  fs::permissions(root_.File("home/.local/share"), fs::perms::owner_all);
  fs::permissions(root_.File("locked"), fs::perms::owner_all);
}

// Needs no install tree, hence no fixture: RunCli starts the program from BinDir, and that same
// folder is expected back.
TEST(BuildTreeFolderTest, ABuildTreeKeepsItsOwnFolder) {
  TempDir dir;
  const CliRun run = RunCli({"--version"}, dir.path(), RunAs{{"-TARNOSET_HOME"}});
  EXPECT_NE(run.out.find("Program folder: " + BinDir() + " (program's own folder)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarnoset::test
