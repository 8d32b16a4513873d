// Whole runs of tarnoset-cli over a real pty against handset-sim, with the
// flash checked through `handset-sim inspect`.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/tick.h"
#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using nlohmann::json;

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Block 0 as a version 3 image must come out: the image, the cleared areas,
// the counter and the 32-entry table with the last entry lowest.
std::string ExpectedV3Block0(const std::string& boot, const std::vector<PartitionSpec>& parts, uint32_t counter) {
  std::string b = Padded(boot, kBlockSize);
  std::fill(b.begin() + 0x3800, b.begin() + 0x3800 + kPageSize, '\xFF');
  std::fill(b.begin() + 0x300, b.begin() + 0x600, '\xFF');
  std::fill(b.begin() + 0x204, b.begin() + 0x2C0, '\xFF');
  PutLe32(b, 0x3FBC, counter);
  for (size_t k = 0; k < 32; ++k) {
    const size_t at = 0x5E8 - 24 * k;
    if (k < parts.size()) {
      PutLe32(b, at, parts[k].offset);
      PutLe32(b, at + 4, parts[k].size);
      PutLe32(b, at + 8, 0);
      PutLe32(b, at + 12, parts[k].id);
      std::string name = parts[k].name;
      name.resize(8, '\0');
      b.replace(at + 16, 8, name);
    } else if (k == parts.size()) {
      PutLe32(b, at, 0);
    }
  }
  return b;
}

// Version 2: the IBT at 0x800, 16 entries of 64 bytes from 0x7C0 down.
std::string ExpectedV2Block0(const std::string& boot, const std::vector<PartitionSpec>& parts, const std::string& ibt) {
  std::string b = Padded(boot, kBlockSize);
  b.replace(0x800, 2048, ibt);
  for (size_t k = 0; k < 16; ++k) {
    const size_t at = 0x7C0 - 64 * k;
    if (k < parts.size()) {
      std::string e(64, '\0');
      PutLe32(e, 0, parts[k].offset);
      PutLe32(e, 4, parts[k].size);
      PutLe32(e, 8, static_cast<uint32_t>(parts[k].bytes.size()));
      std::string name = parts[k].name;
      name.resize(8, '\0');
      e.replace(28, 8, name);
      b.replace(at, 64, e);
    } else {
      std::string e(64, '\xFF');
      if (k == parts.size()) PutLe32(e, 0, 0);
      b.replace(at, 64, e);
    }
  }
  return b;
}

TEST_F(SerialRunTest, CodeUpgradeCreatesTheManagerBlockAndProgramsEveryBlockExactly) {
  WriteDefaultFirmware(3);
  const CliRun first = Run({"upgrade", "--ptt", fw_ + "fw.ptt", "--debug"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Final(first)["result"], 0);
  // With --debug the log's lines come as events too.
  EXPECT_NE(first.out.find("{\"event\":\"log\",\"text\":\""), std::string::npos);
  EXPECT_NE(first.out.find("Write data\\n\",\"schema\":1}"), std::string::npos);

  const json flash = Inspect();
  EXPECT_EQ(flash["manager_block"]["copies"], json::array({199, 198}));
  EXPECT_EQ(flash["manager_block"]["count"], 4);
  EXPECT_EQ(flash["manager_block"]["map"], json({{"6", "194"},
                                                 {"40", "195"},
                                                 {"150", "196"},
                                                 {"194", "in use"},
                                                 {"195", "in use"},
                                                 {"196", "in use"},
                                                 {"197", "bad"}}));
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);

  const std::string& kernel = partitions_[0].bytes;
  EXPECT_EQ(DataBlock(1), kernel.substr(0, kBlockSize));
  EXPECT_EQ(DataBlock(3), Padded(kernel.substr(2 * kBlockSize), kBlockSize));
  const std::string& rootfs = partitions_[1].bytes;
  EXPECT_EQ(DataBlock(5), rootfs.substr(0, kBlockSize));
  EXPECT_EQ(DataBlock(194), rootfs.substr(kBlockSize, kBlockSize));  // in place of bad block 6
  EXPECT_EQ(DataBlock(8), Padded(rootfs.substr(3 * kBlockSize), kBlockSize));
  const std::string& nvram = partitions_[2].bytes;
  EXPECT_EQ(RawBlock(10), nvram.substr(0, kRawBlockSize));
  EXPECT_EQ(RawBlock(11), nvram.substr(kRawBlockSize));
  EXPECT_EQ(DataBlock(0), ExpectedV3Block0(boot_, partitions_, 1));

  // The next run finds the record valid and keeps it; in debug mode it saves
  // the loader's copy and logs the counter and the replacement it follows.
  const std::string record = DataBlock(199).substr(0, 4108);
  const CliRun second = Run({"--debug", "upgrade", "--ptt", fw_ + "fw.ptt", "--range", "code"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(dir_.Read("fw/bbm_rcb.bin"), record);
  EXPECT_EQ(DataBlock(199).substr(0, 4108), record);
  EXPECT_EQ(DataBlock(0), ExpectedV3Block0(boot_, partitions_, 2));
  const std::string log = dir_.Read("home/dl_log.txt");
  EXPECT_NE(log.find("\r\nFirstBlock counter : 1\r\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nFind a bad block #6, use reservoir block #194"), std::string::npos);
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);

  // Read back by the table found in block 0.
  const CliRun read = Run({"read", "--range", "ptt"});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  const std::string up = "home/upload_nand/";
  EXPECT_EQ(dir_.Read(up + "boot_nand.bin"), DataBlock(0) + DataBlock(1) + DataBlock(2) + DataBlock(3));
  EXPECT_EQ(dir_.Read(up + "parti_01_kernel"), Padded(kernel, 4 * kBlockSize));
  EXPECT_EQ(dir_.Read(up + "parti_02_rootfs"), Padded(rootfs, 5 * kBlockSize));
  // Three blocks' bytes of raw pages: two raw blocks and most of a third.
  EXPECT_EQ(dir_.Read(up + "parti_03_nvram"), Padded(nvram, 3 * kBlockSize));
  const std::string report = dir_.Read(up + "upload.ptt");
  EXPECT_EQ(report.rfind("Total partition number = 3.\r\n\r\nBoot NAND file name = boot_nand.bin.\r\n", 0), 0u);
  EXPECT_NE(report.find("[partition_#03]\r\nid                 = 0x75\r\nname               = nvram\r\n"),
            std::string::npos);
}

TEST_F(SerialRunTest, Version2ImageOfTheCodeAreaCarriesTheIbtAndLeavesOtherBlocks) {
  WriteDefaultFirmware(2);
  const std::string marker = Filler(9, kBlockSize);
  ProgramBlock(20, marker);  // file system area: the code range leaves it
  const CliRun run = Run({"upgrade", "--ptt", fw_ + "fw.ptt", "--range", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(DataBlock(0), ExpectedV2Block0(boot_, partitions_, Ibt()));
  EXPECT_EQ(DataBlock(20), marker);
  EXPECT_EQ(DataBlock(194), partitions_[1].bytes.substr(kBlockSize, kBlockSize));
  std::set<uint32_t> expected = kUpgraded;
  expected.insert(20);
  EXPECT_EQ(AsSet(BlocksWithData()), expected);
}

TEST_F(SerialRunTest, ReadsTheEeromAreaAndASpecifiedArea) {
  const std::string a = Filler(11, kBlockSize), b = Filler(12, kBlockSize), c = Filler(13, 100);
  ProgramBlock(126, a);
  ProgramBlock(193, b);
  ProgramBlock(2, c);

  const CliRun eerom = Run({"read", "--range", "eerom"});
  ASSERT_EQ(eerom.status, 0) << eerom.out << eerom.err;
  const std::string file = dir_.Read("home/upload_nand/upload_eerom.bin");
  ASSERT_EQ(file.size(), 74u * kBlockSize);  // blocks 126..199, bad ones included
  EXPECT_EQ(file.substr(0, kBlockSize), a);
  EXPECT_EQ(file.substr((193 - 126) * kBlockSize, kBlockSize), b);
  EXPECT_EQ(file.substr((197 - 126) * kBlockSize, kBlockSize), DataBlock(197));

  // Three answers with a wrong CRC are read again; the fourth attempt counts.
  const CliRun area =
      Run({"read", "--range", "area", "--start", "0x8000", "--end", "BFFF"}, {"--corrupt-read-crc", "1,2,3"});
  ASSERT_EQ(area.status, 0) << area.out << area.err;
  EXPECT_EQ(dir_.Read("home/upload_nand/upload_range.bin"), Padded(c, kBlockSize));

  const CliRun failed =
      Run({"read", "--range", "area", "--start", "0x4000", "--end", "0xBFFF"}, {"--corrupt-read-crc", "2,3,4,5"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Final(failed)["result"], 21100);
  // What was read before the failure is kept, under a name that says it is
  // not the whole area; no file of the area's own name is left.
  EXPECT_EQ(dir_.Read("home/upload_nand/upload_range.bin.partial"), DataBlock(1));
  EXPECT_FALSE(dir_.Exists("home/upload_nand/upload_range.bin"));
  // The final object names no output and no file written.
  EXPECT_FALSE(Final(failed).contains("output"));
  EXPECT_TRUE(Final(failed)["files"].empty()) << Final(failed)["files"];
}

TEST_F(SerialRunTest, EveryEraseRangeErasesItsBlocksAndSkipsBadOnes) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  const std::set<uint32_t> markers = {13, 20, 130, 190};
  for (uint32_t m : markers) ProgramBlock(m, Filler(m, kBlockSize));
  const std::string base = dir_.File("base.img");
  std::filesystem::copy_file(image_, base);

  struct Case {
    std::vector<std::string> args;
    std::set<uint32_t> erased;
    std::vector<int> ng;
  };
  // Code end: nvram ends at 0x34000, block 13. EEROM: 126..193.
  const std::vector<Case> cases = {
      {{"--range", "fs"}, {13, 20}, {40}},
      {{"--range", "1", "--start", "4000", "--end", "7FFF"}, {1}, {}},
      {{"--range", "code"}, {0, 1, 2, 3, 5, 7, 8, 10, 11}, {6}},
      {{"--range", "3"}, {0, 1, 2, 3, 5, 7, 8, 10, 11, 13, 20}, {6, 40}},
      {{"--range", "eerom", "--yes"}, {130, 190}, {150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::filesystem::copy_file(base, image_, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {"erase"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Final(run)["blocks_ng"], json(c.ng));
    std::set<uint32_t> expected = kUpgraded;
    expected.insert(markers.begin(), markers.end());
    for (uint32_t e : c.erased) expected.erase(e);
    EXPECT_EQ(AsSet(BlocksWithData()), expected);
  }
}

TEST_F(SerialRunTest, ABlockIsProgrammedOnItsFourthAttemptAndFailsOnItsFifth) {
  WriteDefaultFirmware(3);
  const CliRun retried = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--fail-program", "2:3"});
  ASSERT_EQ(retried.status, 0) << retried.out << retried.err;
  EXPECT_EQ(DataBlock(2), partitions_[0].bytes.substr(kBlockSize, kBlockSize));

  const CliRun silent = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--drop", "CMD_WRITE_MULTI_PAGE:2"});
  ASSERT_EQ(silent.status, 0) << silent.out << silent.err;
  EXPECT_EQ(DataBlock(2), partitions_[0].bytes.substr(kBlockSize, kBlockSize));

  std::filesystem::remove(image_);
  const CliRun failed = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--fail-program", "2:4"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_EQ(Final(failed)["result"], 100);
  EXPECT_EQ(Final(failed)["error"], "Write partition_#1 fail, #20104");
  EXPECT_EQ(Final(failed)["status"], "Write partition_#1 fail, #20104");
  // Nothing after the failed block, and block 0 least of all.
  const std::set<uint32_t> left = AsSet(BlocksWithData());
  EXPECT_EQ(left.count(0), 0u);
  EXPECT_EQ(left.count(3), 0u);
  EXPECT_EQ(left.count(1), 1u);
}

// The loader commands of a handset-sim run (--events FILE), as (command, first
// parameter), in order.
std::vector<std::pair<std::string, int64_t>> LoaderCommands(const std::string& events) {
  std::vector<std::pair<std::string, int64_t>> out;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("stage", "") != "loader" || !e.contains("params")) continue;
    const json& params = e["params"];
    out.emplace_back(e["command"].get<std::string>(), params.empty() ? -1 : params[0].get<int64_t>());
  }
  return out;
}

// A weak cell in block 0 programs without a word from the serial loader,
// whose answer carries only the CRC of the data it received. Block 0 is
// read back after programming, and a difference is erased and programmed
// again like a failed program, up to the four attempts of any block. A
// read-back that does not come is tried again as any read; a block 0 that
// cannot be read back at all fails the run but is not erased again.
TEST_F(SerialRunTest, Block0IsReadBackAndProgrammedAgainWhileItDiffers) {
  const std::vector<std::string> dropFourReads = {"--drop", "CMD_READ_BLOCK:1", "--drop", "CMD_READ_BLOCK:2",
                                                  "--drop", "CMD_READ_BLOCK:3", "--drop", "CMD_READ_BLOCK:4"};
  struct Case {
    uint8_t version;
    std::vector<std::string> sim;
    int status;
    std::string error;  // of a failed run
    int erases;         // of block 0
  };
  const Case cases[] = {
      {3, {"--weak-cell", "0"}, 1, "Write boot nand fail, #2110", 4},  // never programs right
      {2, {"--weak-cell", "0"}, 1, "Write boot nand fail, #310", 4},
      {3, {"--weak-cell", "0:1"}, 0, "", 2},
      {2, {"--weak-cell", "0:3"}, 0, "", 4},
      {3, {"--weak-cell", "0:4"}, 1, "Write boot nand fail, #2110", 4},
      {2, {"--drop", "CMD_READ_BLOCK:1"}, 0, "", 1},
      {2, dropFourReads, 1, "Write boot nand fail, #1201", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim[1] + (c.sim.size() > 2 ? "..." : "") + ", version " + std::to_string(c.version));
    WriteDefaultFirmware(c.version);
    std::filesystem::remove(image_);
    std::vector<std::string> sim = c.sim;
    sim.insert(sim.end(), {"--events", dir_.path() + "/events.jsonl"});
    const CliRun run = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, sim);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 0) {
      EXPECT_EQ(DataBlock(0),
                c.version == 3 ? ExpectedV3Block0(boot_, partitions_, 1) : ExpectedV2Block0(boot_, partitions_, Ibt()));
    } else {
      EXPECT_EQ(Final(run)["error"], c.error) << Final(run).dump();
    }
    int erases = 0;
    for (const auto& command : LoaderCommands(dir_.Read("events.jsonl"))) {
      erases += command == std::make_pair(std::string("CMD_ERASE_BLOCK"), int64_t{0}) ? 1 : 0;
    }
    EXPECT_EQ(erases, c.erases);
  }
}

// The manager block is read as any block is: an answer with a wrong CRC
// or none at all is asked for again, up to four attempts, and the record on
// the handset is kept, on either link. Only four failures in a row end the
// run.
TEST_F(SerialRunTest, TheManagerBlockIsAskedForAgainAfterABadAnswer) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  const std::string record = DataBlock(199).substr(0, 4108);
  struct Case {
    std::vector<std::string> sim;
    int status;
    std::string error;
  };
  // The manager block's answer is the run's first read answer.
  const Case cases[] = {
      {{"--corrupt-read-crc", "1"}, 0, ""},
      {{"--drop", "CMD_GET_MANAGER_BLOCK:1"}, 0, ""},
      {{"--corrupt-read-crc", "1-3"}, 0, ""},
      {{"--corrupt-read-crc", "1-4"}, 1, "Get MangrBlk Fail, #1100!"},
  };
  for (const bool usb : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(usb ? "USB " : "serial ") + c.sim[0] + " " + c.sim[1]);
      const std::vector<std::string> args = {"upgrade", "--ptt", fw_ + "fw.ptt"};
      const CliRun run = usb ? RunUsb(args, c.sim) : Run(args, c.sim);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      if (c.status != 0) {
        EXPECT_EQ(Final(run)["error"], c.error) << Final(run).dump();
      }
      // Kept, not made anew: the partitions' replacements stay where they are.
      EXPECT_EQ(DataBlock(199).substr(0, 4108), record);
      EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
    }
  }
}

// The version 3 path reads the old block 0 for its counter before the
// erase; a bad answer there is asked for again as any read is, and four
// of them end the run with block 0 as it was.
TEST_F(SerialRunTest, TheOldBlock0IsReadAgainAfterABadAnswer) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  const std::string first = DataBlock(0);
  // The run's read answers: the manager block, then the old block 0.
  const CliRun failed = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--corrupt-read-crc", "2-5"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_EQ(Final(failed)["error"], "Write boot nand fail, #-2") << Final(failed).dump();
  EXPECT_TRUE(DataBlock(0) == first);

  const CliRun retried = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--corrupt-read-crc", "2-4"});
  EXPECT_EQ(retried.status, 0) << Final(retried).dump();
  EXPECT_TRUE(DataBlock(0) == ExpectedV3Block0(boot_, partitions_, 2)) << "counter 2 expected";
}

// On either link the last the handset does in an upgrade is read block 0
// back after its program.
TEST_F(SerialRunTest, Block0IsReadBackOnEitherLink) {
  WriteDefaultFirmware(3);
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "USB" : "serial");
    const std::string events = dir_.path() + "/events.jsonl";
    const std::vector<std::string> args = {"upgrade", "--ptt", fw_ + "fw.ptt"};
    const CliRun run = usb ? RunUsb(args, {"--events", events}) : Run(args, {"--events", events});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto commands = LoaderCommands(dir_.Read("events.jsonl"));
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], std::make_pair(std::string("CMD_WRITE_MULTI_PAGE"), int64_t{0}));
    EXPECT_EQ(commands.back(), std::make_pair(std::string("CMD_READ_BLOCK"), int64_t{0}));
  }
}

// A record made before block 6 went bad has entry 0 for it. Following that
// entry would erase block 0; the run must instead leave block 6 alone, fail
// on it, and keep the boot block of the previous upgrade.
TEST_F(SerialRunTest, ABadBlockWithoutReplacementNeverReachesBlockZero) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  const std::string block0 = DataBlock(0);
  std::string record = DataBlock(199).substr(0, 4108);
  PutLe32(record, 8 + 4 * 6, 0);  // block 6: no replacement
  ProgramBlock(199, record);
  ProgramBlock(198, record);

  const CliRun run = Run({"--debug", "upgrade", "--ptt", fw_ + "fw.ptt"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Final(run)["result"], 100);
  EXPECT_EQ(Final(run)["error"].get<std::string>().rfind("Write partition_#2 fail, #20", 0), 0u);
  EXPECT_EQ(DataBlock(0), block0);
  const std::string log = dir_.Read("home/dl_log.txt");
  EXPECT_NE(log.find("\r\nFind a bad block #6, no reservoir block to use"), std::string::npos) << log;
  EXPECT_EQ(log.find("use reservoir block #0"), std::string::npos);
}

// The JSON stream's typed events: the upgrade's phases in order, bytes that
// add up to the plan, and the bad blocks met, replaced ones included.
TEST_F(SerialRunTest, UpgradeEventsNameThePhasesCountTheBytesAndTheBadBlocks) {
  WriteDefaultFirmware(3);
  const CliRun run = Run({"upgrade", "--ptt", fw_ + "fw.ptt", "--range", "code"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> phases;
  json lastBytes;
  std::set<int> badEvents;
  size_t pos = 0;
  while (pos < run.out.size()) {
    const size_t end = run.out.find('\n', pos);
    const json line = json::parse(run.out.substr(pos, end - pos), nullptr, false);
    pos = end == std::string::npos ? run.out.size() : end + 1;
    ASSERT_FALSE(line.is_discarded());
    const std::string event = line.value("event", "");
    if (event == "phase") {
      std::string name = line["phase"];
      if (line.contains("index")) name += " " + std::to_string(line["index"].get<int>());
      phases.push_back(name);
    }
    if (event == "bytes") {
      EXPECT_LE(line["phase_done"], line["phase_total"]) << line.dump();
      EXPECT_LE(line["run_done"], line["run_total"]) << line.dump();
      lastBytes = line;
    }
    if (event == "block") badEvents.insert(line["block"].get<int>());
    // Widget calls come only with --debug.
    EXPECT_NE(event, "block_color");
    EXPECT_NE(event, "progress");
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"manager-block", "erase", "partition 1", "partition 2", "partition 3",
                                              "boot-image"}));
  ASSERT_TRUE(lastBytes.is_object());
  EXPECT_EQ(lastBytes["run_done"], lastBytes["run_total"]);
  EXPECT_GT(lastBytes["run_rate"].get<double>(), 0.0);
  EXPECT_EQ(lastBytes["run_seconds_left"], 0.0);
  // The code range erases each partition's blocks: bad block 6 lies in the
  // rootfs partition and is replaced; the final object lists what the
  // events said.
  EXPECT_EQ(badEvents.count(6), 1u);
  EXPECT_EQ(Final(run)["blocks_ng"], json(std::vector<int>(badEvents.begin(), badEvents.end())));
}

TEST_F(SerialRunTest, CtrlCDuringTheDownloadStopsBeforeBlockZero) {
  WriteDefaultFirmware(3);
  // A paced line at 115200 bits/s: a block takes over a second.
  HandsetSimProcess sim({"serial", "--geometry", "200,16K,2048,64", "--id", "EC,F1,00,15", "--image", image_, "--bad",
                         "6,40,150,197", "--pace"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const int status = InterruptedRun({"--home", home_, "--port", sim.PtyPath(), "--baud", "115200", "--json", "upgrade",
                                     "--ptt", fw_ + "fw.ptt"},
                                    "Write partition_#01...")
                         .status;
  EXPECT_EQ(status, 3);
  sim.Stop();
  EXPECT_EQ(AsSet(BlocksWithData()).count(0), 0u);
}

// A code upgrade on a paced line at 115200 bits/s with blocks of 128 KiB:
// each CMD_WRITE_MULTI_PAGE carries a full 64 KiB, over 5.6 s on the line,
// and its answer comes only once they have crossed it.
TEST_F(SerialRunTest, APacedUpgradeAt115200WritesFull64KiBPieces) {
  dir_.Write("home/FlashChip.ini",
             "[VERSION]\r\nDATE=2024-01-01\r\nVER=e2e\r\n[EC,F2]\r\nBLOCK_NUM=128\r\nBLOCK_SIZE=128\r\n"
             "PAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=1\r\nWRITE_TIME=1\r\n");
  const std::string kernel = Filler(7, 0x20000);  // one block: two pieces
  dir_.Write("fw/kernel.bin", kernel);
  dir_.Write("fw/boot.bin", Filler(0xB007, 0x4000));
  dir_.Write("fw/fw.ptt",
             "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
             "[partition#01]\r\npartition_id=0x10\r\npartition_name=kernel\r\npartition_path=kernel.bin\r\n"
             "partition_size=0x40000\r\npartition_offset=0x20000\r\npartition_protected=0\r\n");
  const std::string events = dir_.File("events.jsonl");
  HandsetSimProcess sim({"serial", "--geometry", "128,128K,2048,64", "--id", "EC,F2,00,15", "--image", image_, "--pace",
                         "--events", events});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun run = RunCli(
      {"--home", home_, "--port", sim.PtyPath(), "--baud", "115200", "--json", "upgrade", "--ptt", fw_ + "fw.ptt"},
      dir_.path());
  sim.Stop();
  EXPECT_EQ(run.status, 0) << Final(run).dump();
  size_t fullPieces = 0;
  for (const json& e : Lines(dir_.Read("events.jsonl"))) {
    if (e.is_object() && e.value("command", "") == "CMD_WRITE_MULTI_PAGE" && e["params"].at(4) == 0x10000u) {
      ++fullPieces;
    }
  }
  EXPECT_EQ(fullPieces, 4u);  // the kernel's block and block 0, two pieces each
  EXPECT_TRUE(DataBlock(1).substr(0, kernel.size()) == kernel) << "block 1 does not hold the kernel";
}

// A read-back killed in the middle of a partition leaves no report that
// lists files which are not there, and the next read-back clears the
// temporary files it left.
TEST_F(SerialRunTest, AKilledReadBackLeavesNoReportAndTheNextOneClearsItsTemporaryFiles) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(Run({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  ASSERT_EQ(Run({"read", "--range", "ptt"}).status, 0);  // an earlier report in the folder
  const std::string up = home_ + "upload_nand/";
  dir_.Write("home/upload_nand/boot_nand.bin.backup", "the user's");
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(up)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };

  // The rootfs partition's second block (read 8: the table, four kernel
  // blocks, rootfs from block 5) gets no answer: the run waits there.
  std::vector<std::string> simArgs = SimArgs();
  simArgs.insert(simArgs.end(), {"--drop", "READ_BLOCK:8"});
  HandsetSimProcess sim(simArgs);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const int status =
      InterruptedRun({"--home", home_, "--port", sim.PtyPath(), "--baud", "921600", "--json", "read", "--range", "ptt"},
                     "\"phase\":\"read-back\",\"index\":2", SIGKILL)
          .status;
  sim.Stop();
  ASSERT_EQ(status, 128 + SIGKILL);
  // The earlier read's rootfs file stays until a new one is complete, but
  // no report names it.
  std::vector<std::string> killed = names();
  for (std::string& name : killed) {
    if (name.rfind("parti_02_rootfs.tarnoset-", 0) == 0 && name.size() == 31) name = "parti_02_rootfs.tarnoset-*";
  }
  EXPECT_EQ(killed,
            (std::vector<std::string>{"boot_nand.bin", "boot_nand.bin.backup", "parti_01_kernel", "parti_02_rootfs",
                                      "parti_02_rootfs.tarnoset-*", "parti_03_nvram", "upload.ptt.partial"}));

  const CliRun next = Run({"read", "--range", "ptt"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"boot_nand.bin", "boot_nand.bin.backup", "parti_01_kernel",
                                               "parti_02_rootfs", "parti_03_nvram", "upload.ptt"}));
  EXPECT_EQ(dir_.Read("home/upload_nand/boot_nand.bin.backup"), "the user's");
  EXPECT_EQ(dir_.Read("home/upload_nand/upload.ptt").rfind("Total partition number = 3.", 0), 0u);
}

TEST_F(SerialRunTest, BadUsageAndBadFilesEndBeforeAnyRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--port", "/dev/null", "read", "--range", "area"}, 2},
      {{"--port", "/dev/null", "erase", "--range", "7"}, 2},
      {{"--port", "/dev/null", "erase", "--range", "eerom"}, 2},  // no terminal to confirm, no --yes
      {{"--port", "/dev/null", "upgrade", "--ptt", "missing.ptt"}, 1},
      {{"upgrade", "--ptt", "x.ptt"}, 2},  // no port
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--home", home_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunCli(args, dir_.path()).status, c.status) << c.args[c.args.size() - 1];
  }
}

}  // namespace
}  // namespace tarnoset::test
