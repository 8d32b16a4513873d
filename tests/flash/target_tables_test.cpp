/*
 * These tests drive one partition list through both target table layouts and check the bytes, the
 * placement in block zero and the way back. Entry and TableOf make the input,
 * BuildTargetPartitionTables fills a version 2 and a version 3 table from it, and PlaceTableV2 or
 * PlaceTableV3 writes one into a block that ParseFlashPartitionTable then reads. The later tests
 * fill a FlashPartitionTable by hand, so that file names, the code end and the upload report can
 * be checked without a block.
 */
#include "flash/target_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/little_endian.h"

namespace tarnoset {
namespace {

// Each field gets a value of its own, so two fields swapped in a record show up as a failed
// compare. At most 8 name bytes are copied, so a name of eight letters fills the field and leaves
// no terminator.
PartitionEntry Entry(uint32_t id, const char* name, uint32_t offset, uint32_t size, uint32_t content) {
  PartitionEntry e;
  e.id = id;
  e.offset = offset;
  e.size = size;
  e.contentSize = content;
  e.protectedValue = 0x11;
  e.shadow = 0x22;
  e.shadowAddress = 0x33;
  e.executeAddress = 0x44;
  e.flags = 0x5;
  for (size_t i = 0; name[i] != 0 && i < 8; ++i) e.name[i] = static_cast<uint8_t>(name[i]);
  for (size_t i = 0; i < e.digest.size(); ++i) e.digest[i] = static_cast<uint8_t>(0xA0 + i);
  return e;
}

// Slots past the given entries hold 0xFF bytes, the unused state from which the end mark is made.
// The list must not be longer than kMaxPartitions, since the second loop is bounded by the list
// alone.
PartitionTable TableOf(std::vector<PartitionEntry> entries) {
  PartitionTable t;
  t.count = static_cast<int32_t>(entries.size());
  for (size_t i = 0; i < kMaxPartitions; ++i) t.entries[i] = PartitionEntry::Filled(0xFF);
  for (size_t i = 0; i < entries.size(); ++i) t.entries[i] = entries[i];
  return t;
}

TEST(TargetTables, UsedEntriesCarryTheRecordFieldsAtTheirOffsets) {
  TargetTableV2 v2;
  TargetTableV3 v3;
  BuildTargetPartitionTables(TableOf({Entry(0x71, "kernel", 0x20000, 0x40000, 0x1234)}), v2, v3);
  const auto& e2 = v2.entries[0];
  EXPECT_EQ(LoadLe32(&e2[0]), 0x20000u);
  EXPECT_EQ(LoadLe32(&e2[4]), 0x40000u);
  EXPECT_EQ(LoadLe32(&e2[8]), 0x1234u);
  EXPECT_EQ(LoadLe32(&e2[12]), 0x11u);
  EXPECT_EQ(LoadLe32(&e2[16]), 0x22u);
  EXPECT_EQ(LoadLe32(&e2[20]), 0x33u);
  EXPECT_EQ(LoadLe32(&e2[24]), 0x44u);
  // The name field takes bytes 28 to 35. With the gap up to 43 and the 20 digest bytes from 44,
  // the record ends at 64 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e2[28]), 6), "kernel");
  for (size_t i = 36; i < 44; ++i) EXPECT_EQ(e2[i], 0) << i;  // never given a value
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(e2[44 + i], 0xA0 + i);

  const auto& e3 = v3.entries[0];
  EXPECT_EQ(LoadLe32(&e3[0]), 0x20000u);
  EXPECT_EQ(LoadLe32(&e3[4]), 0x40000u);
  EXPECT_EQ(LoadLe32(&e3[8]), 0x5u);
  // The version 3 record carries the id and the flags, which have no place in the version 2 bytes
  // checked above.
  EXPECT_EQ(LoadLe32(&e3[12]), 0x71u);
  EXPECT_EQ(v3.Name(0), "kernel");
}

TEST(TargetTables, OnlyTheFirstUnusedEntryEndsTheTable) {
  struct Case {
    int count;
    int v2EndMark;  // -1: none
    int v3EndMark;
  };
  // With 3 partitions, entry 3 has offset 0 and the entries after it keep offset 0xFFFFFFFF. With
  // 16, version 2 has no entry left to mark, while version 3 puts its mark in entry 16.
  for (const Case c : {Case{0, 0, 0}, Case{3, 3, 3}, Case{15, 15, 15}, Case{16, -1, 16}}) {
    std::vector<PartitionEntry> entries;
    // Counting from i + 1 keeps the used offsets above zero, since an offset of zero is what marks
    // the end.
    for (int i = 0; i < c.count; ++i) entries.push_back(Entry(1, "p", 0x20000u * (i + 1), 0x20000, 1));
    TargetTableV2 v2;
    TargetTableV3 v3;
    BuildTargetPartitionTables(TableOf(entries), v2, v3);
    for (int i = c.count; i < TargetTableV2::kEntryCount; ++i) {
      EXPECT_EQ(v2.Offset(i), i == c.v2EndMark ? 0u : 0xFFFFFFFFu) << c.count << " v2 " << i;
      // The end mark changes the offset word alone: bytes 4 onward stay 0xFF in the marked entry
      // too.
      for (size_t k = 4; k < 64; ++k) ASSERT_EQ(v2.entries[i][k], 0xFF);
    }
    for (int i = c.count; i < TargetTableV3::kEntryCount; ++i) {
      EXPECT_EQ(v3.Offset(i), i == c.v3EndMark ? 0u : 0xFFFFFFFFu) << c.count << " v3 " << i;
      for (size_t k = 4; k < 24; ++k) ASSERT_EQ(v3.entries[i][k], 0xFF);
    }
  }
}

// A boot image as the programming side lays it out, read back by the other
// side. The version 2 table is read 0x100 below where it is written.
TEST(TargetTables, ReadBackTakesVersion3EntriesWhereTheyAreWritten) {
  TargetTableV2 v2;
  TargetTableV3 v3;
  BuildTargetPartitionTables(
      TableOf({Entry(0x10, "boot", 0x20000, 0x20000, 9), Entry(0x72, "ABCDEFGH", 0x40000, 0x60000, 9)}), v2, v3);
  std::vector<uint8_t> block(0x4000, 0xFF);
  StoreLe32(&block[kBootImageMagicOffset], kBootImageMagicB);
  block[kBootImageVersionOffset] = 3;
  PlaceTableV3(v3, block);
  EXPECT_EQ(LoadLe32(&block[0x5E8]), 0x20000u);
  // Version 3 entries run downwards from 0x5E8, so entry 1 starts 24 bytes lower, at 0x5D0.
  EXPECT_EQ(LoadLe32(&block[0x5E8 - 24]), 0x40000u);

  FlashPartitionTable t;
  ASSERT_TRUE(ParseFlashPartitionTable(block, t));
  EXPECT_EQ(t.count, 2);
  EXPECT_FALSE(t.IsRaw(0));
  EXPECT_TRUE(t.IsRaw(1));
  EXPECT_EQ(t.ReadLength(1), 0x60000u);
  // Numbers in file names start at one, so index 1 gives "02". The eight-letter name fills its
  // field and must be cut by length, not by a terminator.
  EXPECT_EQ(PartitionFileName(t, 1), "parti_02_ABCDEFGH");
  // The last partition ends at 0x40000 + 0x60000 = 0xA0000, which is 5 blocks of 0x20000.
  EXPECT_EQ(CodeEndBlock(t, 0x20000), 5);
}

TEST(TargetTables, Version2IsReadBack0x100BelowWhereItIsWritten) {
  std::vector<uint8_t> block(0x4000, 0xFF);
  StoreLe32(&block[kBootImageMagicOffset], kBootImageMagicA);
  block[kBootImageVersionOffset] = 2;
  FlashPartitionTable none;
  TargetTableV2 v2;
  TargetTableV3 v3;
  BuildTargetPartitionTables(TableOf({Entry(0x10, "kernel", 0x20000, 0x20000, 9)}), v2, v3);
  PlaceTableV2(v2, block);
  // Entries are 64 bytes apart and run downwards, so entry 4 lies at 0x7C0 - 4 * 64 = 0x6C0, the
  // place where reading starts.
  EXPECT_EQ(LoadLe32(&block[0x7C0]), 0x20000u);
  ASSERT_TRUE(ParseFlashPartitionTable(block, none));
  // Entry 0 as read lies where entry 4 was written: unused, so no partition.
  EXPECT_EQ(none.count, 0);

  // An entry placed where the reader looks: id byte at 28, name from 29.
  uint8_t* e = &block[0x6C0];
  StoreLe32(e + 0, 0x40000);
  StoreLe32(e + 4, 0x20000);
  StoreLe32(e + 8, 0x100);
  e[28] = 0x75;
  const char name[] = "kernel";
  std::copy(name, name + 7, e + 29);
  // Entry 1 as read lies 64 bytes lower, at 0x680. Its zero offset ends the table after one
  // partition.
  StoreLe32(e - 64, 0);
  FlashPartitionTable t;
  ASSERT_TRUE(ParseFlashPartitionTable(block, t));
  ASSERT_EQ(t.count, 1);
  EXPECT_TRUE(t.IsRaw(0));
  // For a raw version 2 partition the length comes from the word at byte 8, here 0x100, and not
  // from the size of 0x20000.
  EXPECT_EQ(t.ReadLength(0), 0x100u);
  EXPECT_EQ(PartitionFileName(t, 0), "parti_01_kernel");
  e[28] = 0x80;  // signed: below 0x71
  ASSERT_TRUE(ParseFlashPartitionTable(block, t));
  EXPECT_FALSE(t.IsRaw(0));
  // The id byte is sign-extended before printing, so 0x80 shows as 0xFFFFFF80.
  EXPECT_NE(BuildUploadReport(t, 0x20000).find("id                 = 0xFFFFFF80\n"), std::string::npos);
}

TEST(TargetTables, BlockZeroWithoutTheMagicIsRefused) {
  std::vector<uint8_t> block(0x4000, 0xFF);
  FlashPartitionTable t;
  // The value 7 is a marker: a refused block must leave the caller's count as it was.
  t.count = 7;
  EXPECT_FALSE(ParseFlashPartitionTable(block, t));
  EXPECT_EQ(t.count, 7);
}

// Puts raw name bytes into entry 1, at byte 16 of the 24-byte record. At most 8 bytes fit, and the
// zero fill ends a shorter name.
FlashPartitionTable V3WithName(const std::vector<uint8_t>& name) {
  FlashPartitionTable t;
  t.version = 3;
  t.count = 2;
  auto& e = t.v3.entries[1];
  e.fill(0);
  std::copy(name.begin(), name.end(), e.begin() + 16);
  return t;
}

TEST(TargetTables, FileNamesStayInsideTheFolder) {
  struct Case {
    std::vector<uint8_t> name;
    std::string file;
  };
  // Separators, control bytes and bytes that do not decode each become one underscore, and a zero
  // byte ends the name. Dots may stay, because "../etc" without its slash is a plain file name.
  const std::vector<Case> cases = {
      {{'a', 'b', 'c'}, "parti_02_abc"},
      {{'.', '.', '/', 'e', 't', 'c'}, "parti_02_.._etc"},
      {{'/', '/', '/', '/', '/', '/', '/', '/'}, "parti_02_________"},
      {{'a', '\n', 0x1B, '\\', 0x7F}, "parti_02_a____"},
      {{'k', 0, 'x'}, "parti_02_k"},
      {{0xD6, 0xD0, 0xCE, 0xC4}, "parti_02_中文"},
      {{0x9C, 0x5C, 'a'}, "parti_02_淺a"},  // a GBK trail byte 0x5C is no backslash
      {{0xD6, 0xD0, '/', 0x1B}, "parti_02_中__"},
      {{0xFF, 'a'}, "parti_02__a"},
  };
  for (const Case& c : cases) EXPECT_EQ(PartitionFileName(V3WithName(c.name), 1), c.file);
}

TEST(TargetTables, Version2NamesUseSevenBytesAndKeepTheLastX) {
  FlashPartitionTable t;
  t.version = 2;
  t.count = 1;
  auto& e = t.v2.entries[0];
  e.fill(0);
  const char name[] = "ABCDEFGHIJ";
  std::copy(name, name + 10, e.begin() + 29);
  // Ten letters leave no terminator within the seven bytes used, so the closing 'x' shows. The
  // shorter "kernel" above ends at its zero byte and shows none.
  EXPECT_EQ(PartitionFileName(t, 0), "parti_01_ABCDEFGx");
}

TEST(TargetTables, CodeEndFollowsTheGreatestOffset) {
  FlashPartitionTable t;
  t.version = 3;
  auto set = [&](int i, uint32_t offset, uint32_t size) {
    StoreLe32(&t.v3.entries[i][0], offset);
    StoreLe32(&t.v3.entries[i][4], size);
  };
  set(0, 0x20000, 0x100000);
  set(1, 0x400000, 0x60000);   // greatest offset, ends at block 35
  set(2, 0x300000, 0x400000);  // ends later, but its offset is lower
  t.count = 3;
  // 0x400000 + 0x60000 = 0x460000, which is 35 blocks of 0x20000. Going by the latest end would
  // give 56, from entry 2.
  EXPECT_EQ(CodeEndBlock(t, 0x20000), 35);
  // The entries stay filled in, but a count of zero hides them, and the result is block 1 rather
  // than 0.
  t.count = 0;
  EXPECT_EQ(CodeEndBlock(t, 0x20000), 1);
}

TEST(TargetTables, ReportListsEachPartitionInTheHandsetsLayout) {
  FlashPartitionTable t;
  t.version = 3;
  t.count = 1;
  auto& e = t.v3.entries[0];
  e.fill(0);
  StoreLe32(&e[0], 0x20000);
  StoreLe32(&e[4], 0x40000);
  StoreLe32(&e[8], 0x9);
  StoreLe32(&e[12], 0x71);
  // The line break must not split the report's name line, so it is printed as '?', where a file
  // name would take an underscore.
  const char name[] = "sys\nfs";
  std::copy(name, name + 6, e.begin() + 16);
  EXPECT_EQ(BuildUploadReport(t, 0x20000),
            "Total partition number = 1.\n\n"
            "Boot NAND file name = boot_nand.bin.\n"
            "Boot NAND file size = 0x00020000\n"
            "\n[partition_#01]\n"
            "id                 = 0x71\n"
            "name               = sys?fs\n"
            "offset             = 0x00020000\n"
            "size               = 0x00040000\n"
            "flag               = 0x00000009\n"
            "\n[partition_table_config_end]\n");
  // The boot file size depends on the version: version 3 reports the block size passed in, version
  // 2 a fixed 0x4000 for the same argument.
  t.version = 2;
  t.count = 0;
  EXPECT_NE(BuildUploadReport(t, 0x20000).find("Boot NAND file size = 0x00004000\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnoset
