// The language of text mode: the system's texts in English on a terminal
// whose locale is not Chinese, as they are with --lang zh or a Chinese
// locale, and always as they are in the JSON stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

class TextLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.Write("FlashChip.ini", ReadFile(SourcePath("resources/FlashChip.ini"))); }

  // A run on a port that does not exist: the status line and the failure
  // are system texts, and no handset is needed.
  CliRun NoPort(std::vector<std::string> extra, std::vector<std::string> env) {
    std::vector<std::string> args = {"--home", home_.path(), "--port", home_.File("no-such-port")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("info");
    // The locale variables of the test's own environment must not decide.
    env.insert(env.begin(), {"-LC_ALL", "-LC_MESSAGES", "-LANG"});
    return RunCli(args, home_.path(), RunAs{env});
  }

  TempDir home_;
};

TEST_F(TextLanguageTest, TheLocaleOrLangChoosesTheLanguage) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> options;
    bool english;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"LANG=C"}, {}, true},
      {{"LANG=en_US.UTF-8"}, {}, true},
      {{"LANG=zh_CN.UTF-8"}, {}, false},
      {{"LC_MESSAGES=zh_CN.UTF-8", "LANG=en_US.UTF-8"}, {}, false},
      {{"LC_ALL=C", "LANG=zh_CN.UTF-8"}, {}, true},  // LC_ALL wins, as in the C library
      {{"LANG=C"}, {"--lang", "zh"}, false},
      {{"LANG=zh_CN.UTF-8"}, {"--lang", "en"}, true},
  };
  for (const Case& c : cases) {
    const CliRun run = NoPort(c.options, c.env);
    const std::string what = ::testing::PrintToString(c.env) + ::testing::PrintToString(c.options);
    EXPECT_EQ(run.status, 1) << what << run.err;
    if (c.english) {
      EXPECT_NE(run.out.find("switch the handset on\n"), std::string::npos) << what << run.out;
      EXPECT_NE(run.err.find("failed: opening the serial port failed (the serial port could not be opened"),
                std::string::npos)
          << what << run.err;
      EXPECT_EQ(run.out.find("请打开手机！"), std::string::npos) << what << run.out;
    } else {
      EXPECT_NE(run.out.find("请打开手机！\n"), std::string::npos) << what << run.out;
      EXPECT_NE(run.err.find("failed: 打开串口失败！ (the serial port could not be opened"), std::string::npos)
          << what << run.err;
    }
  }
}

TEST_F(TextLanguageTest, JsonKeepsTheSystemsTexts) {
  const CliRun run = NoPort({"--json", "--lang", "en"}, {"LANG=C"});
  EXPECT_EQ(run.status, 1);
  std::vector<nlohmann::json> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_FALSE(lines.empty()) << run.out;
  EXPECT_EQ(lines.front()["text"], "请打开手机！") << run.out;
  EXPECT_EQ(lines.back()["error"], "打开串口失败！") << run.out;
}

TEST_F(TextLanguageTest, AnUnknownLanguageIsBadUsage) {
  const CliRun run = NoPort({"--lang", "fr"}, {});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("--lang"), std::string::npos) << run.err;
}

// An upgrade and read-backs in English: nothing of the system's Chinese is
// left in what they print, only the name the table gives a partition.
TEST_F(TextLanguageTest, AWholeUpgradeAndReadBackPrintNoChineseInEnglish) {
  HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--bad", "2,9", "--image", home_.File("flash.img")});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  std::string printed;
  const std::vector<std::vector<std::string>> commands = {
      {"upgrade", "--ptt", SourcePath("samples/demo/demo.ptt"), "--verify"},
      {"read"},
      {"read", "--range", "eerom"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--home", home_.path(), "--port", sim.PtyPath()};
    args.insert(args.end(), command.begin(), command.end());
    const CliRun run = RunCli(args, home_.path(), RunAs{{"-LC_ALL", "-LC_MESSAGES", "LANG=C"}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    printed += run.out + run.err;
  }
  EXPECT_NE(printed.find("code upgrade\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("read-back files go to: "), std::string::npos) << printed;
  for (size_t at = printed.find("配置"); at != std::string::npos; at = printed.find("配置")) printed.erase(at, 6);
  const auto wide = std::find_if(printed.begin(), printed.end(), [](char c) { return (c & 0x80) != 0; });
  EXPECT_EQ(wide, printed.end()) << printed.substr(
      static_cast<size_t>(std::max<ptrdiff_t>(0, wide - printed.begin() - 80)), 160);
}

}  // namespace
}  // namespace tarnoset::test
