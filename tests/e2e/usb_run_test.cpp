// Whole runs of tarnoset-cli over USB/IP on real TCP against `handset-sim
// usbip`, with the flash checked through `handset-sim inspect`: the same
// handset, firmware and checks as the serial runs, on the USB link.

#include <filesystem>
#include <set>

#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using nlohmann::json;

using UsbRunTest = SerialRunTest;

TEST_F(UsbRunTest, CodeUpgradeAndReadBackByTheTable) {
  for (const uint8_t version : {3, 2}) {
    SCOPED_TRACE(version);
    // Each pass must start without the flash the previous one left, or data programmed for version
    // 3 could satisfy the checks for version 2. Removing a file that does not exist is no error,
    // so the first pass may run it too.
    std::filesystem::remove(image_);
    WriteDefaultFirmware(version);
    const CliRun run = RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Final(run)["result"], 0);

    const json flash = Inspect();
    // JSON arrays compare in order, so the copy in block 199 has to be listed before the one in
    // 198.
    EXPECT_EQ(flash["manager_block"]["copies"], json::array({199, 198}));
    EXPECT_EQ(flash["manager_block"]["map"], json({{"6", "194"},
                                                   {"40", "195"},
                                                   {"150", "196"},
                                                   {"194", "in use"},
                                                   {"195", "in use"},
                                                   {"196", "in use"},
                                                   {"197", "bad"}}));
    // Blocks 195 and 196 are in use in the map yet absent here: they stand in for 40 and 150,
    // which this firmware puts no data in.
    EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
    const std::string& kernel = partitions_[0].bytes;
    const std::string& rootfs = partitions_[1].bytes;
    const std::string& nvram = partitions_[2].bytes;
    EXPECT_TRUE(DataBlock(1) == kernel.substr(0, kBlockSize));
    // The kernel ends inside its third block, so what follows the image there must still read as
    // erased.
    EXPECT_TRUE(DataBlock(3) == Padded(kernel.substr(2 * kBlockSize), kBlockSize));
    EXPECT_TRUE(DataBlock(5) == rootfs.substr(0, kBlockSize));
    EXPECT_TRUE(DataBlock(194) == rootfs.substr(kBlockSize, kBlockSize));  // in place of bad block 6
    // The nvram image is cut by kRawBlockSize, not kBlockSize, and its remainder is compared with
    // block 11 without padding, so the image has to fill both raw blocks exactly.
    EXPECT_TRUE(RawBlock(10) == nvram.substr(0, kRawBlockSize));
    EXPECT_TRUE(RawBlock(11) == nvram.substr(kRawBlockSize));
    // Only the first 0x200 bytes of block 0 are held against the boot file; the rest of the block
    // is not compared with it here.
    EXPECT_TRUE(DataBlock(0).compare(0, 0x200, boot_.substr(0, 0x200)) == 0);

    // Read back by the table found in block 0.
    const CliRun read = RunUsb({"read", "--range", "ptt"});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    const std::string up = "home/upload_nand/";
    // The boot read-back runs over blocks 0 to 3, so it repeats the kernel data that also lands in
    // the kernel's own file.
    EXPECT_TRUE(dir_.Read(up + "boot_nand.bin") == DataBlock(0) + DataBlock(1) + DataBlock(2) + DataBlock(3));
    EXPECT_TRUE(dir_.Read(up + "parti_01_kernel") == Padded(kernel, 4 * kBlockSize));
    // The file follows the partition's logical order: its second block comes from 194, not from
    // bad block 6, and the blocks after the image's end read as 0xFF up to the partition's five.
    EXPECT_TRUE(dir_.Read(up + "parti_02_rootfs") == Padded(rootfs, 5 * kBlockSize));
    EXPECT_TRUE(dir_.Read(up + "parti_03_nvram") == Padded(nvram, 3 * kBlockSize));
  }
}

TEST_F(UsbRunTest, CodeRangeLeavesTheFileSystem) {
  WriteDefaultFirmware(3);
  const std::string marker = Filler(9, kBlockSize);
  // Block 20 lies past the last code partition, which ends before block 13, so a code-only upgrade
  // must neither erase nor rewrite it.
  ProgramBlock(20, marker);
  const CliRun run = RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt", "--range", "code"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(DataBlock(20) == marker);
  std::set<uint32_t> expected = kUpgraded;
  expected.insert(20);
  EXPECT_EQ(AsSet(BlocksWithData()), expected);
}

TEST_F(UsbRunTest, ReadsTheEeromAreaAndASpecifiedArea) {
  const std::string a = Filler(11, kBlockSize), b = Filler(12, kBlockSize), c = Filler(13, 100);
  ProgramBlock(126, a);
  ProgramBlock(193, b);
  ProgramBlock(2, c);
  const CliRun eerom = RunUsb({"read", "--range", "eerom"});
  ASSERT_EQ(eerom.status, 0) << eerom.out << eerom.err;
  const std::string file = dir_.Read("home/upload_nand/upload_eerom.bin");
  // 74 blocks from 126 reach block 199, the last of the chip's 200, so the file also takes in the
  // blocks after 193.
  ASSERT_EQ(file.size(), 74u * kBlockSize);
  EXPECT_TRUE(file.substr(0, kBlockSize) == a);
  // Block 193 sits 67 blocks into the file, as the file starts at block 126.
  EXPECT_TRUE(file.substr((193 - 126) * kBlockSize, kBlockSize) == b);
  // Both bounds are hexadecimal, with or without 0x, and the end is inclusive: 0x8000 to 0xBFFF is
  // 0x4000 bytes, exactly block 2.
  const CliRun area = RunUsb({"read", "--range", "area", "--start", "0x8000", "--end", "BFFF"});
  ASSERT_EQ(area.status, 0) << area.out << area.err;
  EXPECT_TRUE(dir_.Read("home/upload_nand/upload_range.bin") == Padded(c, kBlockSize));
}

TEST_F(UsbRunTest, EveryEraseRangeErasesItsBlocksAndSkipsBadOnes) {
  WriteDefaultFirmware(3);
  ASSERT_EQ(RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt"}).status, 0);
  // Block 13 is the first one past the code and 20 lies further into the file system; 130 and 190
  // lie in the EEROM area. Together they show where each range starts and stops.
  const std::set<uint32_t> markers = {13, 20, 130, 190};
  for (uint32_t m : markers) ProgramBlock(m, Filler(m, kBlockSize));
  const std::string base = dir_.File("base.img");
  std::filesystem::copy_file(image_, base);
  struct Case {
    std::vector<std::string> args;
    // The blocks with data that must become empty, not the full extent of the range. Block 194 is
    // in none of the lists: it keeps its data even when the code range around bad block 6 is
    // erased.
    std::set<uint32_t> erased;
  };
  // Code end: nvram ends at 0x34000, block 13. EEROM: 126..193.
  const std::vector<Case> cases = {
      {{"--range", "fs"}, {13, 20}},
      {{"--range", "1", "--start", "4000", "--end", "7FFF"}, {1}},
      {{"--range", "code"}, {0, 1, 2, 3, 5, 7, 8, 10, 11}},
      {{"--range", "3"}, {0, 1, 2, 3, 5, 7, 8, 10, 11, 13, 20}},
      {{"--range", "eerom", "--yes"}, {130, 190}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Every case starts from the same upgraded and marked flash, so the erases don't add up.
    // Without overwrite_existing the copy would fail, since the image already exists.
    std::filesystem::copy_file(base, image_, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {"erase"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunUsb(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::set<uint32_t> expected = kUpgraded;
    expected.insert(markers.begin(), markers.end());
    for (uint32_t e : c.erased) expected.erase(e);
    EXPECT_EQ(AsSet(BlocksWithData()), expected);
  }
}

TEST_F(UsbRunTest, BusyDfuDeviceIsWaitedForByItsPollTime) {
  WriteDefaultFirmware(3);
  // After each block the boot ROM is busy for 20 ms and says so; a status
  // read before that time would put it in dfuERROR.
  const CliRun run = RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--dfu-busy", "20"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
}

TEST_F(UsbRunTest, UnplugMidUpgradeFailsAndLeavesBlockZero) {
  WriteDefaultFirmware(3);
  const CliRun run = RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--unplug-after", "12"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(Final(run)["result"], 0);
  // Only block 0 is checked; how many partition blocks were written before the unplug is left
  // open.
  EXPECT_EQ(AsSet(BlocksWithData()).count(0), 0u);
}

TEST_F(UsbRunTest, WrongSdiWordEndsWithItsCodeAndText) {
  const CliRun run = RunUsb({"--debug", "info"}, {"--sdi-wrong-word", "2"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Final(run)["result"], -81);
  // The error text carries its trailing newline into the final object, and the comparison is
  // exact.
  EXPECT_EQ(Final(run)["error"], "Init SDI fail!\n");
  EXPECT_NE(dir_.Read("home/dl_log.txt").find("Init SDI fail!"), std::string::npos);
}

TEST_F(UsbRunTest, DevicesListsTheBootRomOfTheServer) {
  // The simulator is started by hand because one server has to stay up for both listings. Port 0
  // lets the system choose a free TCP port, and PtyPath() then gives the address to pass to
  // --usbip.
  std::vector<std::string> simArgs = SimArgs();
  simArgs.front() = "usbip";
  simArgs.insert(simArgs.end(), {"--port", "0"});
  HandsetSimProcess sim(simArgs);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun text = RunCli({"--usbip", sim.PtyPath(), "devices"}, dir_.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("1209:0001  DFU (boot ROM)"), std::string::npos) << text.out;
  const CliRun listed = RunCli({"--usbip", sim.PtyPath(), "--json", "devices"}, dir_.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The output holds one JSON object per line; the device comes first, and the final object with
  // the count is read separately.
  const json device = json::parse(listed.out.substr(0, listed.out.find('\n')), nullptr, false);
  EXPECT_EQ(device["event"], "device");
  EXPECT_EQ(device["ids"], "1209:0001");
  EXPECT_EQ(device["kind"], "dfu");
  EXPECT_EQ(Final(listed)["devices"], 1);
}

TEST_F(UsbRunTest, LinkChoicesThatDoNotFitEndBeforeAnyRun) {
  struct Case {
    std::vector<std::string> args;
    // 2 is the exit for options refused up front, 1 for a well-formed choice whose connection
    // fails.
    int status;
  };
  const std::vector<Case> cases = {
      {{"--port", "/dev/null", "--usbip", "127.0.0.1", "info"}, 2},
      {{"--usbip", "127.0.0.1:99999", "info"}, 2},
      {{"--usbip", "a:b:c", "read", "--range", "ptt"}, 2},
      {{"--usb", "--device", "bus1", "erase", "--range", "fs"}, 2},
      {{"--port", "/dev/null", "--device", "1209:0001", "info"}, 2},
      {{"--port", "/dev/null", "devices"}, 2},
      {{"devices"}, 2},
      {{"--usbip", "127.0.0.1:1", "devices"}, 1},  // nothing listens there
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--home", home_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunCli(args, dir_.path()).status, c.status) << c.args[c.args.size() - 1];
  }
}

}  // namespace
}  // namespace tarnoset::test
