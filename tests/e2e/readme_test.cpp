// The README's "Using it" commands, taken from the README itself and run one
// after another as written, on one handset-sim: only the fixed paths under
// /tmp become a test folder's, and samples/ the source tree's.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

struct Command {
  std::vector<std::string> words;
  bool background = false;
  std::string text;
};

// Shell words of one line: spaces split, single quotes group, '#' after a
// space starts a comment, a last '&' runs it in the background.
Command Parse(const std::string& line) {
  Command c;
  c.text = line;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quoted) {
      if (ch == '\'')
        quoted = false;
      else
        word += ch;
      continue;
    }
    if (ch == '\'') {
      quoted = inWord = true;
    } else if (ch == ' ') {
      if (inWord) c.words.push_back(word);
      word.clear();
      inWord = false;
    } else if (ch == '#' && !inWord) {
      break;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) c.words.push_back(word);
  if (!c.words.empty() && c.words.back() == "&") {
    c.background = true;
    c.words.pop_back();
  }
  return c;
}

std::vector<Command> UsingItCommands() {
  std::ifstream in(SourcePath("README.md"));
  std::vector<Command> commands;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Using it";
    if (!inSection || line.rfind("    ", 0) != 0) continue;
    commands.push_back(Parse(line.substr(4)));
  }
  return commands;
}

TEST(ReadmeTest, UsingItWorksAsWrittenOneAfterAnother) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("home"));
  const std::vector<Command> commands = UsingItCommands();
  ASSERT_GE(commands.size(), 8u) << "the README's Using it section";
  std::unique_ptr<HandsetSimProcess> sim;
  const RunAs env{{"TARNOSET_HOME=" + dir.File("home"), "XDG_DATA_HOME=" + dir.File("xdg")}};
  {
    std::ifstream chips(SourcePath("resources/FlashChip.ini"), std::ios::binary);
    std::stringstream ss;
    ss << chips.rdbuf();
    dir.Write("home/FlashChip.ini", ss.str());
  }
  for (Command c : commands) {
    ASSERT_FALSE(c.words.empty()) << c.text;
    for (std::string& w : c.words) {
      if (w.rfind("/tmp/", 0) == 0) w = dir.File(w.substr(5));
      if (w.rfind("samples/", 0) == 0) w = SourcePath(w);
    }
    const std::string program = c.words[0];
    const std::vector<std::string> args(c.words.begin() + 1, c.words.end());
    if (program == "kill") {
      ASSERT_TRUE(sim) << "nothing in the background to " << c.text;
      EXPECT_EQ(sim->Stop(), 0) << c.text;
      sim.reset();
      continue;
    }
    if (c.background) {
      ASSERT_EQ(program, "handset-sim") << c.text;
      sim = std::make_unique<HandsetSimProcess>(args);
      ASSERT_TRUE(sim->Started()) << c.text << ": " << sim->Error();
      continue;
    }
    ASSERT_TRUE(program == "tarnoset-cli" || program == "handset-sim" || program == "orvask-ctl") << c.text;
    const CliRun run = RunProgram(BinDir() + program, args, dir.path(), env);
    EXPECT_EQ(run.status, 0) << c.text << "\n" << run.out.substr(0, 4000) << run.err;
  }
  EXPECT_FALSE(sim) << "the README leaves handset-sim running";
  // The read-back landed in the program folder.
  EXPECT_TRUE(dir.Exists("home/upload_nand/upload.ptt"));
}

}  // namespace
}  // namespace tarnoset::test
