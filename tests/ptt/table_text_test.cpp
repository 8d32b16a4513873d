/*
 * Checks the text listing of a partition table and the reading of a typed hexadecimal address. The
 * listing tests fill a table by hand, with no file or parser involved, and compare the text
 * exactly, so column widths, CR LF ends and digit counts are all fixed by them. The address test
 * is a table of inputs in which every rejected text gives 0.
 */
#include "ptt/table_text.h"

#include <gtest/gtest.h>

namespace tarnoset {
namespace {

// Copies at most eight bytes and adds no terminator, so a full name such as MAINCODE fills the
// field to its end.
PartitionEntry Entry(uint32_t id, const std::string& name, uint32_t offset, uint32_t size, uint32_t content) {
  PartitionEntry e;
  e.id = id;
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 8), e.name.begin());
  e.offset = offset;
  e.size = size;
  e.contentSize = content;
  return e;
}

// The total is the boot image plus the content sizes, not the partition sizes: 0x4000 + 0x5000 +
// 0x3000 + 0x800 = 0xC800. The fourth record would change it if the count were ignored. An id gets
// at least two digits but may grow, as 0x05 and 0x1234 show, and names come out in UTF-8.
TEST(BuildTableText, ListsEveryPartitionInFixedColumns) {
  PartitionTable t;
  t.count = 3;
  t.bootNandFileName = "boot.bin";
  t.bootNandFileSize = 0x4000;
  t.entries[0] = Entry(0x5, "MAINCODE", 0x20000, 0x60000, 0x5000);
  t.entries[1] = Entry(0x71, "\xD7\xCA\xD4\xB4", 0x80000, 0x40000, 0x3000);  // GBK "资源"
  t.entries[2] = Entry(0x1234, "FS", 0xC0000, 0x20000, 0x800);
  t.entries[3] = Entry(0x99, "NOTSHOWN", 0, 0, 0x1000000);  // past the count
  t.fileNames = {"code.bin", "res.bin", "fs\\data.bin", "other.bin"};
  EXPECT_EQ(BuildTableText(t),
            "Total partition number = 3.\r\n\r\n"
            "Boot NAND file name = boot.bin.\r\n"
            "Boot NAND file size = 0x00004000.\r\n"
            "Total files size    = 0x0000C800.\r\n"
            "\r\nPartition#01\r\n"
            "id                 = 0x05\r\n"
            "name               = MAINCODE\r\n"
            "file               = code.bin\r\n"
            "offset             = 0x00020000\r\n"
            "size               = 0x00060000\r\n"
            "content size       = 0x00005000\r\n"
            "\r\nPartition#02\r\n"
            "id                 = 0x71\r\n"
            "name               = 资源\r\n"
            "file               = res.bin\r\n"
            "offset             = 0x00080000\r\n"
            "size               = 0x00040000\r\n"
            "content size       = 0x00003000\r\n"
            "\r\nPartition#03\r\n"
            "id                 = 0x1234\r\n"
            "name               = FS\r\n"
            "file               = fs\\data.bin\r\n"
            "offset             = 0x000C0000\r\n"
            "size               = 0x00020000\r\n"
            "content size       = 0x00000800\r\n");
}

// The total wraps at 32 bits: 0xFFFFFFF0 + 0x20 shows as 0x10. With the count at 0 the record is
// left out and only the boot image is summed.
TEST(BuildTableText, EmptyTableAndWrappingTotal) {
  PartitionTable t;
  t.count = 1;
  t.bootNandFileName = "b.bin";
  t.bootNandFileSize = 0xFFFFFFF0;
  t.entries[0] = Entry(1, "", 0, 0, 0x20);
  const std::string text = BuildTableText(t);
  EXPECT_NE(text.find("Total files size    = 0x00000010.\r\n"), std::string::npos);  // 32-bit sum
  EXPECT_NE(text.find("name               = \r\n"), std::string::npos);

  t.count = 0;
  EXPECT_EQ(BuildTableText(t),
            "Total partition number = 0.\r\n\r\nBoot NAND file name = b.bin.\r\n"
            "Boot NAND file size = 0xFFFFFFF0.\r\nTotal files size    = 0xFFFFFFF0.\r\n");
}

// Nine digits give 0 rather than a cut or saturated value, and a prefix, sign or space is refused.
// A caller cannot tell a refused text from a real address of 0.
TEST(ParseHexAddress, AcceptsOnlyBareHexDigits) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"1000", 0x1000},
      {"ffff", 0xFFFF},
      {"FFFF", 0xFFFF},
      {"FfFf", 0xFFFF},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"10000000", 0x10000000},
      {"0FFFFFFF", 0x0FFFFFFF},
      {"100000000", 0},
      {"0x1000", 0},
      {" 1000", 0},
      {"1000 ", 0},
      {"-1", 0},
      {"12g4", 0},
      {"00000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHexAddress(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tarnoset
