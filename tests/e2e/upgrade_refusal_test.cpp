// A table that does not hold together on the handset's chip is refused
// before the first erase, on the serial link and over USB: the handset keeps
// every byte of the firmware it had, and the run names the same problems
// that `upgrade --dry-run` shows for the table.

#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using nlohmann::json;
using UpgradeRefusalTest = SerialRunTest;

TEST_F(UpgradeRefusalTest, ATableWithProblemsIsRefusedBeforeTheFirstEraseOnBothLinks) {
  WriteDefaultFirmware(3);
  const CliRun first = Run({"upgrade", "--ptt", fw_ + "fw.ptt"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string before = dir_.Read("flash.img");
  ASSERT_FALSE(before.empty());

  const std::string kernel = Filler(1, 0x9000);
  const std::string rootfs = Filler(2, 2 * kBlockSize);
  struct Case {
    const char* name;
    std::vector<PartitionSpec> parts;
    size_t bootBytes;  // 0: the firmware's own
    int32_t result;
    std::vector<std::string> named;  // in the run's error message
  };
  const Case cases[] = {
      {"the later partition starts before the earlier",
       {{0x10, "kernel", "kernel.bin", 6 * kBlockSize, 4 * kBlockSize, kernel},
        {0x20, "rootfs", "rootfs.bin", 3 * kBlockSize, 4 * kBlockSize, rootfs}},
       0,
       13002,
       {"Partition #2 (rootfs.bin, blocks 3..6): overlaps partition #1 (kernel.bin)"}},
      {"a size that is not whole blocks",
       {{0x10, "kernel", "kernel.bin", 1 * kBlockSize, 3 * kBlockSize - 0x800, kernel}},
       0,
       13002,
       {"Partition #1 (kernel.bin, blocks 1..3): size 0xB800 is not a whole number of blocks"}},
      {"a boot image larger than block 0",
       {{0x10, "kernel", "kernel.bin", 1 * kBlockSize, 4 * kBlockSize, kernel}},
       kBlockSize + 1,
       13002,
       {"The boot image (boot.bin, 16385 bytes) is larger than block 0 (16384 bytes)"}},
      {"a partition ending in the first reserved block",
       {{0x10, "kernel", "kernel.bin", 1 * kBlockSize, 4 * kBlockSize, kernel},
        {0x20, "rootfs", "rootfs.bin", 20 * kBlockSize, 107 * kBlockSize, rootfs}},
       0,
       13000,
       {"Partition #2 (rootfs.bin, blocks 20..126): ends at block 126, inside the reserved tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFirmware(3, c.parts);
    if (c.bootBytes != 0) dir_.Write("fw/boot.bin", Filler(0xB007, c.bootBytes));
    const CliRun plan = RunCli(
        {"--home", home_, "--json", "upgrade", "--dry-run", "--ptt", fw_ + "fw.ptt", "--chip", "EC,F1"}, dir_.path());
    const json planned = Final(plan);
    ASSERT_EQ(plan.status, 1) << plan.out << plan.err;
    for (const bool usb : {false, true}) {
      SCOPED_TRACE(usb ? "USB" : "serial");
      const CliRun run = usb ? RunUsb({"upgrade", "--ptt", fw_ + "fw.ptt"}) : Run({"upgrade", "--ptt", fw_ + "fw.ptt"});
      const json final = Final(run);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(final["result"], c.result) << final.dump();
      const std::string error = final.value("error", "");
      EXPECT_EQ(error.rfind("Partition table refused, nothing was erased or written: ", 0), 0u) << error;
      for (const std::string& n : c.named) EXPECT_NE(error.find(n), std::string::npos) << n << " in " << error;
      // The run and the dry run apply one set of rules.
      for (const json& p : planned["problems"]) {
        EXPECT_NE(error.find(p.get<std::string>()), std::string::npos) << p << " in " << error;
      }
      EXPECT_NE(final.value("explanation", "").find("refused before anything was erased"), std::string::npos)
          << final.dump();
      EXPECT_EQ(run.out.find("\"phase\":\"erase\""), std::string::npos) << "an erase began";
      EXPECT_TRUE(dir_.Read("flash.img") == before) << "the handset's flash changed";
    }
  }
}

}  // namespace
}  // namespace tarnoset::test
