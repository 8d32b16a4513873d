// What a station builder relies on: the check after an upgrade, the read's
// SHA-1s, several handsets side by side, the dry run, and the terminal.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "common/format.h"
#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using json = nlohmann::json;

// The folder name of a pty port: /dev/pts/N gives pts-N.
std::string FolderName(const std::string& pty) {
  std::string name = pty.substr(5);
  name[name.find('/')] = '-';
  return name;
}

std::string Sha1Of(const std::string& path) {
  std::string out;
  FILE* p = popen(("sha1sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[128] = {};
  if (fgets(buf, sizeof buf, p) != nullptr) out.assign(buf, strnlen(buf, 40));
  pclose(p);
  return out;
}

class StationTest : public SerialRunTest {};

// A block the flash took wrongly without saying so: the upgrade itself
// succeeds, the check after it finds the block; on either link.
TEST_F(StationTest, VerifyFindsTheBlockTheFlashTookWrongly) {
  WriteDefaultFirmware(3);
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "USB" : "serial");
    struct Case {
      std::string weakBlock;  // "" none
      int32_t result;
      std::string differs;     // the image that differs
      int32_t partitionBlock;  // its block counted from the partition's start
    };
    // rootfs lies on blocks 5, 6 (bad: 194 stands in) and 7. Block 0 is
    // read back by the upgrade itself: a weak cell there fails the upgrade
    // before any check.
    const Case cases[] = {
        {"", 0, "", -1},
        {"7", 40002, "rootfs.bin", 2},
        {"5,7", 40002, "rootfs.bin", 0},  // the first of two differences
        {"0", 100, "", 0},
    };
    for (const Case& c : cases) {
      // Over USB the loader's ECC answers catch a weak cell while its block
      // is programmed, before any check: there only the clean upgrade is
      // checked.
      if (usb && !c.weakBlock.empty()) continue;
      std::vector<std::string> sim;
      if (!c.weakBlock.empty()) sim = {"--weak-cell", c.weakBlock};
      SCOPED_TRACE(c.weakBlock);
      const std::vector<std::string> args = {"upgrade", "--ptt", fw_ + "fw.ptt", "--verify"};
      const CliRun run = usb ? RunUsb(args, sim) : Run(args, sim);
      const json final = Final(run);
      ASSERT_TRUE(final.is_object()) << run.out << run.err;
      EXPECT_EQ(final["result"], c.result) << final.dump();
      EXPECT_EQ(run.status, c.result == 0 ? 0 : 1);
      if (c.result == 100) {
        EXPECT_EQ(final["error"], "Write boot nand fail, #2110") << final.dump();
        continue;
      }
      const json& images = final["verify"]["images"];
      ASSERT_EQ(images.size(), 4u) << final.dump();  // boot image and three partitions
      EXPECT_EQ(final["verify"]["ok"], c.result == 0);
      for (const json& image : images) {
        const bool differs = image["name"] == c.differs;
        EXPECT_EQ(image["equal"], !differs) << image.dump();
        if (differs) {
          EXPECT_EQ(image["first_different_block"], c.partitionBlock) << image.dump();
          EXPECT_EQ(image["flash_block"], std::stoi(c.weakBlock)) << image.dump();  // the first listed
          EXPECT_EQ(image["offset"].get<int64_t>() / kBlockSize, c.partitionBlock) << image.dump();
        }
      }
      if (c.result != 0) {
        EXPECT_NE(final["error"].get<std::string>().find("Verify fail: " + c.differs), std::string::npos)
            << final["error"];
      }
      // The check's read-back stays apart from the firmware and the user's read-backs.
      EXPECT_TRUE(dir_.Exists("home/upload_nand/verify/upload.ptt"));
      EXPECT_FALSE(dir_.Exists("fw/upload.ptt"));
    }
  }
}

// An image that can no longer be read when the check compares it (a USB
// stick pulled, a share gone) was not checked: the run must not call the
// flash verified.
TEST_F(StationTest, AnImageThatCannotBeReadAgainIsNoMatch) {
  WriteDefaultFirmware(3);
  // Paced at 921600 bits/s: the check's read-back takes about two seconds,
  // long after the image is gone.
  std::vector<std::string> simArgs = SimArgs();
  simArgs.push_back("--pace");
  HandsetSimProcess sim(simArgs);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string rootfs = fw_ + "rootfs.bin";
  const CliRun run = RunActingAt({"--home", home_, "--port", sim.PtyPath(), "--baud", "921600", "--json", "upgrade",
                                  "--ptt", fw_ + "fw.ptt", "--verify"},
                                 "\"phase\":\"read-back\"", [&](pid_t) { std::filesystem::remove(rootfs); });
  ASSERT_FALSE(std::filesystem::exists(rootfs)) << run.out;
  EXPECT_EQ(run.status, 1) << run.out;
  const json final = Final(run);
  ASSERT_TRUE(final.is_object()) << run.out;
  EXPECT_EQ(final["result"], 40002) << final.dump();
  EXPECT_EQ(final["verify"]["ok"], false) << final.dump();
  for (const json& image : final["verify"]["images"]) {
    EXPECT_EQ(image["equal"], image["name"] != "rootfs.bin") << image.dump();
  }
  EXPECT_NE(final["error"].get<std::string>().find("Verify fail: cannot read rootfs.bin again"), std::string::npos)
      << final["error"];
}

TEST_F(StationTest, ReadGivesEachFileItsSha1) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  const CliRun read = Run({"read", "--range", "code"});
  ASSERT_EQ(read.status, 0) << read.err;
  const json final = Final(read);
  const json& files = final["files"];
  ASSERT_GE(files.size(), 4u) << final.dump();  // upload.ptt, boot image, partitions
  ASSERT_EQ(final["sha1"].size(), files.size()) << final.dump();
  for (const json& f : files) EXPECT_EQ(final["sha1"][f.get<std::string>()], Sha1Of(f)) << f;
}

// Two handsets side by side, one of them failing: each has its own events,
// final object, folder and log; the exit says that one failed.
TEST_F(StationTest, SeveralHandsetsRunSideBySideAndOneFailureFailsTheWhole) {
  WriteDefaultFirmware(3);
  std::vector<std::string> good = SimArgs();
  std::vector<std::string> bad = SimArgs();
  for (std::string& a : bad) {
    if (a == image_) a = dir_.File("second.img");
  }
  bad.insert(bad.end(), {"--fail-erase", "3"});
  HandsetSimProcess a(good), b(bad);
  ASSERT_TRUE(a.Started() && b.Started()) << a.Error() << b.Error();
  const std::vector<std::string> ports = {"--home", home_, "--port", a.PtyPath(), "--port", b.PtyPath(), "--debug"};

  std::vector<std::string> args = ports;
  args.insert(args.end(), {"--json", "upgrade", "--ptt", fw_ + "fw.ptt"});
  const CliRun upgrade = RunCli(args, dir_.path());
  EXPECT_EQ(upgrade.status, 1) << upgrade.err;
  std::map<std::string, int> finalExit;
  std::set<std::string> tagged;
  const std::vector<json> lines = Lines(upgrade.out);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].contains("handset")) << lines[i].dump();
    tagged.insert(lines[i]["handset"]);
    if (lines[i]["event"] == "handset_result") finalExit[lines[i]["handset"]] = lines[i]["exit"];
  }
  EXPECT_EQ(tagged, (std::set<std::string>{a.PtyPath(), b.PtyPath()}));
  EXPECT_EQ(finalExit, (std::map<std::string, int>{{a.PtyPath(), 0}, {b.PtyPath(), 1}}));
  const json& summary = lines.back();
  EXPECT_EQ(summary["event"], "result");
  EXPECT_EQ(summary["exit"], 1);
  ASSERT_EQ(summary["handsets"].size(), 2u);
  // The good handset was programmed all the same.
  EXPECT_EQ(Inspect()["manager_block"]["copies"], json::array({199, 198}));
  // Each handset its own debug log.
  for (const auto& sim : {&a, &b}) {
    const std::string log = "home/dl_log_" + FolderName(sim->PtyPath()) + ".txt";
    EXPECT_TRUE(dir_.Exists(log)) << log;
  }

  // Read-backs land in a folder per handset; the text summary has a line each.
  args = ports;
  args.insert(args.end(), {"read", "--range", "code"});
  const CliRun read = RunCli(args, dir_.path());
  EXPECT_EQ(read.status, 1) << read.out << read.err;  // the second handset was never programmed
  EXPECT_TRUE(dir_.Exists("home/upload_nand/" + FolderName(a.PtyPath()) + "/upload.ptt"));
  EXPECT_NE(read.out.find("1 of 2 handsets succeeded"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find(a.PtyPath() + " "), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("FAILED"), std::string::npos) << read.out;
}

// Ctrl-C while one handset is still being programmed and another has
// already failed: the whole failed, and the summary does not call it
// stopped.
TEST_F(StationTest, AStopBesideAFailureIsAFailure) {
  WriteDefaultFirmware(3);
  std::vector<std::string> paced = SimArgs();
  paced.push_back("--pace");
  HandsetSimProcess sim(paced);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string absent = dir_.File("no-such-port");
  const CliRun run = InterruptedRun({"--home", home_, "--port", sim.PtyPath(), "--port", absent, "--baud", "115200",
                                     "--json", "upgrade", "--ptt", fw_ + "fw.ptt"},
                                    "Write partition_#01...");
  sim.Stop();
  EXPECT_EQ(run.status, 1) << run.out;
  std::map<std::string, int> handsetExit;
  const std::vector<json> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  for (const json& line : lines) {
    if (line.is_object() && line.value("event", "") == "handset_result") handsetExit[line["handset"]] = line["exit"];
  }
  EXPECT_EQ(handsetExit, (std::map<std::string, int>{{sim.PtyPath(), 3}, {absent, 1}}));
  const json& summary = lines.back();
  EXPECT_EQ(summary["event"], "result");
  EXPECT_EQ(summary["exit"], 1);
  EXPECT_EQ(summary["stopped"], false);
}

TEST_F(StationTest, ADryRunShowsThePlanAndATableThatDoesNotFitTheChip) {
  struct Case {
    uint32_t offset, size;  // of the second partition
    std::string problem;    // "" none
  };
  const Case cases[] = {
      {5 * kBlockSize, 5 * kBlockSize, ""},
      {190 * kBlockSize, 20 * kBlockSize, "ends at block 209, past the chip's 200 blocks"},
      {120 * kBlockSize, 10 * kBlockSize, "inside the reserved tail (EEROM and reservoir) that starts at block 126"},
      {6 * kBlockSize, 121 * kBlockSize, "ends at block 126, inside the reserved tail"},  // its first block
      {2 * kBlockSize, 5 * kBlockSize, "overlaps partition #1"},
      {5 * kBlockSize + 512, 5 * kBlockSize, "is not on a block boundary"},
  };
  for (const Case& c : cases) {
    WriteFirmware(3, {{0x10, "kernel", "kernel.bin", 1 * kBlockSize, 4 * kBlockSize, Filler(1, 0x9000)},
                      {0x20, "rootfs", "rootfs.bin", c.offset, c.size, Filler(2, 3 * kBlockSize + 100)}});
    const CliRun run = RunCli(
        {"--home", home_, "--json", "upgrade", "--dry-run", "--ptt", fw_ + "fw.ptt", "--chip", "EC,F1"}, dir_.path());
    const json final = Final(run);
    ASSERT_TRUE(final.is_object()) << run.out << run.err;
    EXPECT_EQ(run.status, c.problem.empty() ? 0 : 1) << final.dump();
    const json& plan = final["plan"];
    EXPECT_EQ(plan["erase"], json({{"first", 1}, {"last", 125}}));
    EXPECT_EQ(plan["partitions"][0]["blocks"], json({{"first", 1}, {"last", 4}}));
    EXPECT_EQ(plan["partitions"][0]["content_blocks"], json({{"first", 1}, {"last", 3}}));
    EXPECT_EQ(plan["partitions"][1]["blocks"]["first"], c.offset / kBlockSize);
    bool found = c.problem.empty() && final["problems"].empty();
    for (const json& p : final["problems"]) found = found || p.get<std::string>().find(c.problem) != std::string::npos;
    EXPECT_TRUE(found) << c.problem << " in " << final["problems"].dump();
  }
  // Without a handset, a missing image is a problem the parse shows.
  dir_.Write("fw/fw.ptt",
             "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n[partition#01]\r\n"
             "partition_id=1\r\npartition_name=x\r\npartition_path=gone.bin\r\npartition_size=0x4000\r\n"
             "partition_offset=0x4000\r\npartition_protected=0\r\n");
  const CliRun missing = RunCli({"--home", home_, "upgrade", "--dry-run", "--ptt", fw_ + "fw.ptt"}, dir_.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("[partition#01]: its image file cannot be opened"), std::string::npos) << missing.err;
}

TEST_F(StationTest, OnATerminalTheTableHasPlainLinesAndTheProgressNamesThePhase) {
  WriteDefaultFirmware(3);
  int status = -1;
  // The terminal adds a CR to every LF it shows (onlcr); the program itself
  // writes none: no "\r\r\n".
  const std::string table = CliOnTerminal({"ptt", "show", fw_ + "fw.ptt"}, dir_.path(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(table.find("\r\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("\r\r\n"), std::string::npos) << table;

  HandsetSimProcess sim(SimArgs());
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string run = CliOnTerminal({"--home", home_, "--port", sim.PtyPath(), "upgrade", "--ptt", fw_ + "fw.ptt"},
                                        dir_.path(), &status);
  EXPECT_EQ(status, 0) << run;
  for (const char* label :
       {"\rerase ", "\rpartition 1/3 kernel.bin ", "\rpartition 3/3 nvram.bin ", "\rboot image boot.bin ", "| run "}) {
    EXPECT_NE(run.find(label), std::string::npos) << label << " not in the progress lines";
  }
  EXPECT_NE(run.find("done"), std::string::npos);
}

// Two handsets on a terminal: a line each, redrawn in place.
TEST_F(StationTest, OnATerminalEachHandsetHasItsOwnLine) {
  std::vector<std::string> second = SimArgs();
  for (std::string& a : second) {
    if (a == image_) a = dir_.File("second.img");
  }
  HandsetSimProcess a(SimArgs()), b(second);
  ASSERT_TRUE(a.Started() && b.Started()) << a.Error() << b.Error();
  int status = -1;
  const std::string out =
      CliOnTerminal({"--home", home_, "--port", a.PtyPath(), "--port", b.PtyPath(), "info"}, dir_.path(), &status);
  EXPECT_EQ(status, 0) << out;
  // Each redraw goes back up over both rows and writes them again.
  EXPECT_NE(out.find("\033[2A"), std::string::npos) << out;
  EXPECT_NE(out.find("\r" + a.PtyPath() + "  "), std::string::npos) << out;
  EXPECT_NE(out.find("\r" + b.PtyPath() + "  "), std::string::npos) << out;
  EXPECT_NE(out.find("2 of 2 handsets succeeded"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnoset::test
