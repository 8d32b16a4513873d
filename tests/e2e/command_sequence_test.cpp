// The loader commands of whole runs, in order and with every parameter, as
// the emulator logged them (--events), next to the flash and the files they
// left: the large-page upgrade and read-back, and the small-page upgrade.

#include <fstream>

#include "common/format.h"
#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using nlohmann::json;

// One loader command as "NAME P1 P2 ... P7". The data CRC of a write command
// (P7) shows as "crc" when it is the CRC of the data the loader received;
// every command must leave the bytes it does not name zero and must succeed
// (a missing manager block aside).
std::vector<std::string> LoaderCommands(const std::string& eventsPath) {
  std::vector<std::string> commands;
  std::ifstream in(eventsPath);
  std::string line;
  while (std::getline(in, line)) {
    const json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("stage", "") != "loader") continue;
    const std::string name = e.value("command", "");
    if (name.rfind("CMD_", 0) != 0) continue;
    EXPECT_TRUE(e.value("unnamed_zero", false)) << line;
    if (e.contains("result") && e["result"] != "no manager block") {
      EXPECT_EQ(e["result"], "ok") << line;
    }
    std::string text = name;
    const auto& params = e["params"];
    for (size_t k = 0; k < params.size(); ++k) {
      const auto p = params[k].get<uint32_t>();
      const bool write = name == "CMD_WRITE_MULTI_PAGE" || name == "CMD_WRITE_BLOCK_SP";
      if (k == 6 && write && e.contains("crc") && Format("0x%08X", p) == e["crc"].get<std::string>()) {
        text += " crc";
      } else {
        text += " " + std::to_string(p);
      }
    }
    commands.push_back(text);
  }
  return commands;
}

std::string Cmd(const std::string& name, std::vector<uint32_t> params, bool crc = false) {
  params.resize(crc ? 6 : 7, 0);
  std::string text = name;
  for (uint32_t p : params) text += " " + std::to_string(p);
  if (crc) text += " crc";
  return text;
}

std::string Erase(uint32_t block) { return Cmd("CMD_ERASE_BLOCK", {block}); }
std::string Write(uint32_t block, uint32_t pages, uint32_t unit) {
  return Cmd("CMD_WRITE_MULTI_PAGE", {block, 0, pages, unit, pages * unit, 0}, true);
}
std::string WriteSp(uint32_t block, uint32_t units, uint32_t unit) {
  return Cmd("CMD_WRITE_BLOCK_SP", {block, units, 1, unit, units * unit, 0}, true);
}
std::string ReadBlock(uint32_t block, uint32_t pages, uint32_t unit) {
  return Cmd("CMD_READ_BLOCK", {block, pages, unit});
}

// The status texts of a --json run from `first` on.
std::vector<std::string> StatusesFrom(const std::string& out, const std::string& first) {
  std::vector<std::string> statuses;
  size_t at = 0;
  while ((at = out.find("{\"event\":\"status\"", at)) != std::string::npos) {
    const size_t end = out.find('\n', at);
    const json e = json::parse(out.substr(at, end - at), nullptr, false);
    at = end;
    if (e.is_discarded()) continue;
    const std::string text = e["text"];
    if (text == first || !statuses.empty()) statuses.push_back(text);
  }
  return statuses;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Until the operation phase: the speed, the chip, the IBT, the geometry.
std::vector<std::string> Opening(uint32_t blocks, uint32_t pageSize, uint32_t spare) {
  const uint32_t smallPage = pageSize == 512 ? 0xFF : 0;
  return {Cmd("CMD_SET_BAUD_RATE", {921600}), Cmd("CMD_READ_NAND_ID", {}), Cmd("CMD_GET_IBT", {blocks}),
          Cmd("CMD_SET_NAND_PARAM", {blocks, kBlockSize, pageSize, spare, smallPage, 0})};
}

TEST_F(SerialRunTest, UpgradeAndReadBackSendTheirCommandsInOrder) {
  WriteDefaultFirmware(3);
  const std::string events = dir_.File("upgrade.jsonl");
  const CliRun upgrade = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--events", events});
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;

  std::vector<std::string> expected = Opening(200, 2048, 64);
  expected.push_back(Cmd("CMD_GET_MANAGER_BLOCK", {194, 200}));
  // No record yet: the new one goes into 199 and 198 (197 is bad), 4108
  // bytes in three pages each.
  Append(expected, {Erase(199), Write(199, 3, 2048), Erase(198), Write(198, 3, 2048)});
  // Blocks 1 to N - 75; bad 6 and 40 stand in by their reservoir blocks.
  for (uint32_t b = 1; b <= 125; ++b) expected.push_back(Erase(b == 6 ? 194 : b == 40 ? 195 : b));
  // kernel 0x9000 bytes; rootfs 3 blocks + 100 bytes, block 6 by 194; nvram
  // two raw blocks of 8 pages of 2112 bytes.
  Append(expected, {Write(1, 8, 2048), Write(2, 8, 2048), Write(3, 2, 2048)});
  Append(expected, {Write(5, 8, 2048), Write(194, 8, 2048), Write(7, 8, 2048), Write(8, 1, 2048)});
  Append(expected, {Write(10, 8, 2112), Write(11, 8, 2112)});
  // Block 0 last: its old counter is read first, and it is read back.
  Append(expected, {ReadBlock(0, 8, 2048), Erase(0), Write(0, 8, 2048), ReadBlock(0, 8, 2048)});
  EXPECT_EQ(LoaderCommands(events), expected);
  EXPECT_EQ(StatusesFrom(upgrade.out, "代码升级！"),
            (std::vector<std::string>{"代码升级！", "Erase nand flash blocks... ...", "Write partition_#01...",
                                      "Write partition_#02...", "Write partition_#03...", "Write nand_boot file..."}));

  const std::string readEvents = dir_.File("read.jsonl");
  const CliRun read = Run({"read", "--range", "0"}, {"--events", readEvents});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  expected = Opening(200, 2048, 64);
  expected.push_back(Cmd("CMD_GET_MANAGER_BLOCK", {194, 200}));
  expected.push_back(ReadBlock(0, 8, 2048));
  // 64 KB of the boot image, page by page, page numbers past block 0 as they are.
  for (uint32_t p = 0; p < 32; ++p) expected.push_back(Cmd("CMD_READ_PAGE", {0, p, 2048}));
  // Version 3: whole partitions; bad block 6 read from its replacement.
  for (uint32_t b : {1, 2, 3, 4, 5, 194, 7, 8, 9}) expected.push_back(ReadBlock(b, 8, 2048));
  for (uint32_t b : {10, 11, 12}) expected.push_back(ReadBlock(b, 8, 2112));
  EXPECT_EQ(LoaderCommands(readEvents), expected);

  const std::string report = dir_.Read("home/upload_nand/upload.ptt");
  EXPECT_EQ(report,
            "Total partition number = 3.\r\n\r\n"
            "Boot NAND file name = boot_nand.bin.\r\n"
            "Boot NAND file size = 0x00004000\r\n"
            "\r\n[partition_#01]\r\n"
            "id                 = 0x10\r\n"
            "name               = kernel\r\n"
            "offset             = 0x00004000\r\n"
            "size               = 0x00010000\r\n"
            "flag               = 0x00000000\r\n"
            "\r\n[partition_#02]\r\n"
            "id                 = 0x20\r\n"
            "name               = rootfs\r\n"
            "offset             = 0x00014000\r\n"
            "size               = 0x00014000\r\n"
            "flag               = 0x00000000\r\n"
            "\r\n[partition_#03]\r\n"
            "id                 = 0x75\r\n"
            "name               = nvram\r\n"
            "offset             = 0x00028000\r\n"
            "size               = 0x0000C000\r\n"
            "flag               = 0x00000000\r\n"
            "\r\n[partition_table_config_end]\r\n");
  // The raw partition's file: its size in bytes of raw pages.
  std::string nvram;
  for (uint32_t b : {10, 11, 12}) nvram += RawBlock(b);
  EXPECT_EQ(dir_.Read("home/upload_nand/parti_03_nvram"), nvram.substr(0, 3 * kBlockSize));
  EXPECT_EQ(dir_.Read("home/upload_nand/parti_02_rootfs"),
            DataBlock(5) + DataBlock(194) + DataBlock(7) + DataBlock(8) + DataBlock(9));
}

// A small-page chip has no record to ask for, programs its partitions with
// CMD_WRITE_BLOCK_SP and its record and boot block with CMD_WRITE_MULTI_PAGE.
TEST_F(SerialRunTest, SmallPageUpgradeUsesTheSmallPageCommands) {
  UseSmallPageChip();
  bad_ = {3, 98};
  constexpr uint32_t kUnit = 512 + 16;
  constexpr uint32_t kRawBlock = 32 * kUnit;
  WriteFirmware(2, {
                       {0x10, "data", "data.bin", 1 * kBlockSize, 1 * kBlockSize, Filler(21, 1000)},
                       {0x71, "raw", "raw.bin", 2 * kBlockSize, 3 * kBlockSize, Filler(22, kRawBlock + 100)},
                   });
  const std::string events = dir_.File("upgrade.jsonl");
  const CliRun upgrade = Run({"upgrade", "--ptt", fw_ + "fw.ptt"}, {"--events", events});
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;

  // R = 96: block 3 takes 96; the copies go into 99 and 97 (98 is bad), 4108
  // bytes padded to 9 pages of 512.
  std::vector<std::string> expected = Opening(100, 512, 16);
  Append(expected, {Erase(99), Write(99, 9, 512), Erase(97), Write(97, 9, 512)});
  for (uint32_t b = 1; b <= 25; ++b) expected.push_back(Erase(b == 3 ? 96 : b));
  Append(expected, {WriteSp(1, 2, 512), WriteSp(2, 32, kUnit), WriteSp(96, 1, kUnit)});
  Append(expected, {Erase(0), Write(0, 32, 512), ReadBlock(0, 32, 512)});
  EXPECT_EQ(LoaderCommands(events), expected);

  const std::string record = DataBlock(99);
  EXPECT_EQ(DataBlock(97), record);
  auto word = [&record](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(record[at + i]);
    return v;
  };
  EXPECT_EQ(word(0), 0x01020304u);
  EXPECT_EQ(word(4), 2u);
  EXPECT_EQ(word(8 + 4 * 3), 96u);
  EXPECT_EQ(word(8 + 4 * 96), 0xFFFFFFFAu);
  EXPECT_EQ(word(8 + 4 * 98), 0xFFFFFFFFu);
  EXPECT_EQ(word(8 + 4 * 99), 0u);
  EXPECT_EQ(word(4104), 0x01020304u);
  EXPECT_EQ(record.substr(4108), std::string(kBlockSize - 4108, '\xFF'));

  EXPECT_EQ(DataBlock(1), std::string(partitions_[0].bytes) + std::string(kBlockSize - 1000, '\xFF'));
  EXPECT_EQ(RawBlock(2), partitions_[1].bytes.substr(0, kRawBlock));
  EXPECT_EQ(RawBlock(96).substr(0, kUnit), partitions_[1].bytes.substr(kRawBlock) + std::string(kUnit - 100, '\xFF'));
  std::string ibt = Ibt();
  EXPECT_EQ(DataBlock(0).substr(0x800, 2048), ibt);
  EXPECT_EQ(DataBlock(0).substr(0x1000), boot_.substr(0x1000));
}

}  // namespace
}  // namespace tarnoset::test
