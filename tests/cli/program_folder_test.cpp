// Where an installed tarnoset-cli keeps its files: a copy of the program laid
// out as an install (bin/ and share/tarnoset/) in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/run_cli.h"
#include "support/temp_dir.h"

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

// Needs no install tree, hence no fixture: RunCli starts the program from BinDir, and that same
// folder is expected back.
TEST(BuildTreeFolderTest, ABuildTreeKeepsItsOwnFolder) {
  TempDir dir;
  const CliRun run = RunCli({"--version"}, dir.path(), RunAs{{"-TARNOSET_HOME"}});
  EXPECT_NE(run.out.find("Program folder: " + BinDir() + " (program's own folder)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarnoset::test
