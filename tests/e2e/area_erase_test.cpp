// erase --range area on a real handset-sim: the addresses round out to whole
// blocks, the run says which, and blocks holding the boot image, the EEROM
// area or the reservoir are erased only when a person agreed (a question
// on the terminal) or --yes was given. Geometry of the fixture: blocks of
// 0x4000, EEROM area 126..193, reservoir 194..199.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/format.h"
#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using nlohmann::json;
// The end of the question in either language of text mode.
const std::string kQuestion = "y/N] ";

class AreaErase : public SerialRunTest {
 protected:
  // Every block the tests may erase holds data first.
  void SetUp() override {
    for (uint32_t b : {0u, 1u, 125u, 126u, 196u}) ProgramBlock(b, Filler(b + 1, kBlockSize));
    base_ = dir_.File("base.img");
    std::filesystem::copy_file(image_, base_);
  }
  void Restore() { std::filesystem::copy_file(base_, image_, std::filesystem::copy_options::overwrite_existing); }
  bool Holds(uint32_t block) const { return DataBlock(block) == Filler(block + 1, kBlockSize); }
  static json EraseAreaEvent(const CliRun& run) {
    for (const json& j : Lines(run.out)) {
      if (j.is_object() && j.value("event", "") == "erase_area") return j;
    }
    return {};
  }
  std::string base_;
};

TEST_F(AreaErase, TheRunNamesTheWholeBlocksAndErasesGuardedOnesOnlyWithYes) {
  struct Case {
    const char* start;
    const char* end;
    uint32_t first, last;
    json reaches;
  };
  const Case cases[] = {
      {"0x1", "0x2", 0, 0, json::array({"boot-block"})},
      {"0x1F4000", "0x1F8000", 125, 126, json::array({"eerom"})},
      {"0x310000", "0x310001", 196, 196, json::array({"reservoir"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    for (const bool usb : {false, true}) {
      SCOPED_TRACE(usb ? "USB" : "serial");
      Restore();
      const std::vector<std::string> args = {"erase", "--range", "area", "--start", c.start, "--end", c.end};
      const CliRun refused = usb ? RunUsb(args) : Run(args);
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      const json final = Final(refused);
      EXPECT_EQ(final["result"], 13003) << final.dump();
      EXPECT_NE(final.value("explanation", "").find("confirm on a terminal or give --yes"), std::string::npos);
      EXPECT_NE(final.value("error", "").find(Format("covers whole blocks %u..%u", c.first, c.last)), std::string::npos)
          << final.dump();
      const json event = EraseAreaEvent(refused);
      EXPECT_EQ(event["first_block"], c.first) << event.dump();
      EXPECT_EQ(event["last_block"], c.last);
      EXPECT_EQ(event["first_address"], c.first * kBlockSize);
      EXPECT_EQ(event["last_address"], (c.last + 1) * kBlockSize - 1);
      EXPECT_EQ(event["reaches"], c.reaches);
      for (uint32_t b = c.first; b <= c.last; ++b) EXPECT_TRUE(Holds(b)) << "block " << b << " was erased";
    }

    Restore();
    std::vector<std::string> yes = {"erase", "--range", "area", "--start", c.start, "--end", c.end, "--yes"};
    const CliRun erased = Run(yes);
    ASSERT_EQ(erased.status, 0) << erased.out << erased.err;
    for (uint32_t b = c.first; b <= c.last; ++b) {
      EXPECT_EQ(DataBlock(b), std::string(kBlockSize, '\xFF')) << "block " << b;
    }
  }
}

TEST_F(AreaErase, AnAreaOfTheFileSystemIsErasedWithoutAQuestion) {
  const CliRun run = Run({"erase", "--range", "area", "--start", "0x4001", "--end", "0x4002"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json event = EraseAreaEvent(run);
  EXPECT_EQ(event["first_block"], 1) << run.out;
  EXPECT_EQ(event["last_block"], 1);
  EXPECT_EQ(event["reaches"], json::array());
  EXPECT_EQ(DataBlock(1), std::string(kBlockSize, '\xFF'));
  EXPECT_TRUE(Holds(0));
}

TEST_F(AreaErase, OnATerminalThePersonIsAskedAndANoOrCtrlCErasesNothing) {
  // Ctrl-C while the question waits stops the run.
  const std::pair<std::string, std::string> cases[] = {{"zh", "n"}, {"zh", "y"}, {"zh", "\x03"}, {"en", "n"}};
  for (const auto& [lang, answer] : cases) {
    SCOPED_TRACE(lang + " " + answer);
    Restore();
    int status = -1;
    std::string shown;
    {
      HandsetSimProcess sim(SimArgs());  // writes the image when it ends
      ASSERT_TRUE(sim.Started()) << sim.Error();
      shown = CliOnTerminal({"--home", home_, "--lang", lang, "--port", sim.PtyPath(), "erase", "--range", "area",
                             "--start", "0x1", "--end", "0x2"},
                            dir_.path(), &status, kQuestion, answer);
    }
    EXPECT_NE(shown.find("area 0x00000001..0x00000002 covers whole blocks 0..0 (0x00000000..0x00003FFF), which hold "
                         "block 0 (the boot image)"),
              std::string::npos)
        << shown;
    if (lang == "zh") {
      EXPECT_NE(shown.find("警告！"), std::string::npos) << shown;
      EXPECT_NE(shown.find("Erase these blocks? [是/否, y/N] "), std::string::npos) << shown;
    } else {
      EXPECT_NE(shown.find("Warning!"), std::string::npos) << shown;
      EXPECT_NE(shown.find("Erase these blocks? [y/N] "), std::string::npos) << shown;
      EXPECT_EQ(shown.find("警告"), std::string::npos) << shown;
    }
    if (answer != "y") {
      EXPECT_EQ(status, answer == "n" ? 1 : 3) << shown;
      EXPECT_TRUE(Holds(0));
    } else {
      EXPECT_EQ(status, 0) << shown;
      EXPECT_EQ(DataBlock(0), std::string(kBlockSize, '\xFF'));
    }
  }
}

}  // namespace
}  // namespace tarnoset::test
