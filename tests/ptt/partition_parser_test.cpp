/*
 * Feeds partition table texts to the parser and checks the result code, the records left in the
 * table and the messages shown. A test writes the image files it needs, joins a config section and
 * partition sections into one text and hands it to Parse, which saves and loads it. The table, the
 * recorded messages and the parser live as long as the test, so tests that parse several times
 * also show what a new parse resets and what it keeps, and some clear the messages in between. The
 * last test calls the content size check directly on a table filled by hand.
 */
#include "ptt/partition_parser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/format.h"
#include "ptt/image_file.h"
#include "ptt/parser_fixture.h"

namespace tarnoset {
namespace {

using test::ConfigSection;
using test::Keys;
using test::ParserTest;
using test::PartitionKeys;
using test::PttSection;
using test::RecordingSink;
using test::TempDir;

// Gives two lowercase digits per byte, so names and digests compare as text and a failure prints
// readably.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Format("%02x", bytes[i]);
  return out;
}

TEST_F(ParserTest, ParsesEveryFieldOfAPartition) {
  dir_.Write("code.bin", std::string(0x1800, '\x11'));
  const int32_t result = Parse(ConfigSection("1") +
                               PttSection("partition#01", PartitionKeys("0x21", "CODE", "code.bin", "0x40000", "20000",
                                                                        {{"partition_shadow", "0x300"},
                                                                         {"partition_shadow_address", "0x20100000"},
                                                                         {"partition_exec_address", "0x20000000"},
                                                                         {"partition_load", "1"},
                                                                         {"partition_exec", "2"},
                                                                         {"partition_header", "1"}})));
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(sink_.shown.empty());
  EXPECT_EQ(table_.tablePath, dir_.File("fw.ptt"));
  EXPECT_EQ(table_.dataFolder, dir_.path());
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(table_.bootNandFileName, "boot.bin");
  EXPECT_EQ(table_.bootNandFileSize, 0x4000u);
  EXPECT_EQ(table_.fileNames[0], "code.bin");
  const PartitionEntry& e = Entry(0);
  EXPECT_EQ(e.index, 0u);
  EXPECT_EQ(e.id, 0x21u);
  EXPECT_EQ(e.size, 0x40000u);
  EXPECT_EQ(e.contentSize, 0x1800u);
  // Partition numbers are read as hexadecimal with or without the prefix: the text was "20000",
  // the value is 0x20000.
  EXPECT_EQ(e.offset, 0x20000u);
  // Free space is the partition size less the image length: 0x40000 - 0x1800 = 0x3E800.
  EXPECT_EQ(e.freeSpace, 0x40000u - 0x1800u);
  EXPECT_EQ(e.protectedValue, 0u);
  // A name shorter than eight bytes is padded with zeros.
  EXPECT_EQ(Hex(e.name.data(), 8), "434f444500000000");
  EXPECT_EQ(e.shadow, 0x300u);
  EXPECT_EQ(e.shadowAddress, 0x20100000u);
  EXPECT_EQ(e.executeAddress, 0x20000000u);
  EXPECT_EQ(e.digest, (std::array<uint8_t, 20>{}));
  EXPECT_EQ(e.load, 1u);
  EXPECT_EQ(e.exec, 2u);
  EXPECT_EQ(e.header, 1u);
  // The exec value was 2, and only a value of exactly 1 sets that flag, so load and header remain.
  EXPECT_EQ(e.flags, kPartitionFlagLoad | kPartitionFlagHeader);
  // The end mark after the last partition, then untouched records.
  PartitionEntry mark = PartitionEntry::Filled(0xFF);
  // The end mark differs from an untouched record only in its offset, which is 0 instead of all
  // bits set.
  mark.offset = 0;
  EXPECT_EQ(Entry(1), mark);
  for (size_t i = 2; i < 16; ++i) EXPECT_EQ(Entry(i), PartitionEntry::Filled(0xFF)) << i;
}

TEST_F(ParserTest, NoPartitionsLeavesOnlyTheEndMark) {
  // Without partitions the end mark moves to the first record, and the boot image is still
  // required.
  ASSERT_EQ(Parse(ConfigSection("0")), 0);
  EXPECT_EQ(table_.count, 0);
  EXPECT_EQ(Entry(0).offset, 0u);
  EXPECT_EQ(Entry(0).id, 0xFFFFFFFFu);
  EXPECT_EQ(Entry(0).name[0], 0xFF);
  EXPECT_EQ(Entry(0).digest[19], 0xFF);
}

TEST_F(ParserTest, SixteenPartitionsHaveNoEndMarkFifteenHaveItLast) {
  // The order matters: the run with 16 fills the last record with a real partition, so the run
  // with 15 also shows that it is replaced by the end mark.
  for (const int count : {16, 15}) {
    std::string ptt = ConfigSection(std::to_string(count));
    for (int i = 1; i <= count; ++i) {
      // File i holds i bytes, which gives each record its own content size to check. The section
      // number is decimal, while the id and the offset are written in hexadecimal: partition 16 is
      // section partition#16 with id 10 and offset 200000.
      dir_.Write(Format("p%d.bin", i), std::string(static_cast<size_t>(i), 'x'));
      ptt += PttSection(
          Format("partition#%02d", i),
          PartitionKeys(Format("%x", i), Format("P%d", i), Format("p%d.bin", i), "1000", Format("%x", i * 0x20000)));
    }
    ASSERT_EQ(Parse(ptt), 0);
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
      EXPECT_EQ(Entry(i).index, i);
      EXPECT_EQ(Entry(i).contentSize, i + 1);
      EXPECT_EQ(Entry(i).offset, (i + 1) * 0x20000);
    }
    if (count == 15) {
      EXPECT_EQ(Entry(15).offset, 0u);
      EXPECT_EQ(Entry(15).size, 0xFFFFFFFFu);
    }
  }
}

TEST_F(ParserTest, CountRules) {
  // The count is read as decimal, unlike the numbers in a partition section: "17" is seventeen and
  // one more than the table holds. A refused count is still stored, as a signed value, which is
  // why saturation at 0xFFFFFFFF shows up as -1.
  const struct {
    std::string config;
    int32_t result;
    int32_t count;
  } cases[] = {
      {ConfigSection("17"), kPttCountTooLarge, 17},
      {ConfigSection("-1"), kPttCountTooLarge, -1},
      {ConfigSection("4294967296"), kPttCountTooLarge, -1},  // saturates at 0xFFFFFFFF
      {ConfigSection(""), kPttCountMissing, 0},
      {PttSection("partition_table_config_start", {{"BootNand", "boot.bin"}}), kPttCountMissing, 0},
      {ConfigSection("none"), 0, 0},  // present without digits: 0 partitions
      {ConfigSection(" 0 "), 0, 0},
      {"[PARTITION_TABLE_CONFIG_START]\r\nNUMBER_OF_PARTITION=0\r\nbootnand=boot.bin\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.config), c.result) << c.config;
    // The case without a value follows one that left -1 in the table, so its 0 shows that a
    // missing count resets the field.
    EXPECT_EQ(table_.count, c.count) << c.config;
  }
}

// A number that 32 bits cannot hold would be read as 0xFFFFFFFF and put a
// partition somewhere else: the parse fails and names the line. A minus
// sign keeps its old reading (modulo 2^32: "-1" is all bits).
TEST_F(ParserTest, NumbersBeyond32BitsFailAndNameTheirLine) {
  dir_.Write("a.bin", "a");
  struct Case {
    std::string ptt;
    int32_t result;
    std::string line;  // "" when the number is fine
  };
  // Builds a table that is good except for the given keys, so a failure can only come from them.
  const auto partition = [](const Keys& extra) {
    return ConfigSection("1") + PttSection("partition#01", PartitionKeys("1", "N", "a.bin", "0x100", "0x20000", extra));
  };
  // What counts is the size of the value, not the number of digits or the sign: sixteen digits
  // with leading zeros fit, while -0x1FFFFFFFF does not. Text after the digits, or no digits at
  // all, is no error here.
  const Case cases[] = {
      {partition({{"partition_size", "0x100000000"}}), kPttPartitionFailed, "partition_size=0x100000000"},
      {partition({{"partition_offset", "123456789ABCDEF"}}), kPttPartitionFailed, "partition_offset=123456789ABCDEF"},
      {partition({{"partition_id", "0x1FFFFFFFF"}}), kPttPartitionFailed, "partition_id=0x1FFFFFFFF"},
      {partition({{"partition_exec_address", "0x300080000"}}), kPttPartitionFailed,
       "partition_exec_address=0x300080000"},
      {ConfigSection("4294967296"), kPttCountTooLarge, "number_of_partition=4294967296"},
      // At the edge, and the readings the reader always had, stay as they were.
      {partition({{"partition_size", "0xFFFFFFFF"}, {"partition_exec_address", "00000000FFFFFFFF"}}), 0, ""},
      {partition({{"partition_offset", "-0"}, {"partition_exec_address", "-0x1000"}}), 0, ""},
      {partition({{"partition_size", "-0x1FFFFFFFF"}}), kPttPartitionFailed, "partition_size=-0x1FFFFFFFF"},
      {partition({{"partition_load", "yes"}}), 0, ""},
      {partition({{"partition_size", "0x100 (256 bytes)"}}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptt);
    // The recorder keeps adding across parses, so without this the count of one message below
    // would fail from the second refused case on.
    sink_.shown.clear();
    EXPECT_EQ(Parse(c.ptt), c.result);
    if (c.line.empty()) {
      EXPECT_TRUE(sink_.shown.empty());
      continue;
    }
    ASSERT_EQ(sink_.shown.size(), 1u);
    EXPECT_NE(sink_.shown[0].text.find(c.line), std::string::npos) << sink_.shown[0].text;
    EXPECT_NE(sink_.shown[0].text.find("32 bits"), std::string::npos) << sink_.shown[0].text;
    // A refused count belongs to no partition, so only partition failures name a section and set
    // the partition error text.
    if (c.result == kPttPartitionFailed) {
      EXPECT_NE(sink_.shown[0].text.find("[partition#01]"), std::string::npos) << sink_.shown[0].text;
      EXPECT_EQ(parser_.PartitionErrorText(), "GET Partition parameter01 error, #1006!");
    }
  }
}

TEST_F(ParserTest, NameKeepsItsFirstEightBytes) {
  dir_.Write("a.bin", "a");
  // In GBK each Chinese character takes two bytes. The fourth name is exactly 8 bytes long. The
  // fifth has 1 + 4 * 2 = 9, so its last byte is dropped and the record ends in be, the first half
  // of the last character.
  const struct {
    std::string name;
    std::string hex;
  } cases[] = {
      {"ABCDEFGHIJ", "4142434445464748"},  // no terminating zero
      {"ABCDEFGH", "4142434445464748"},
      {"AB", "4142000000000000"},
      {test::ToGbk("系统代码"), "cfb5cdb3b4fac2eb"},   // the file's GBK bytes
      {test::ToGbk("A资源数据"), "41d7cad4b4cafdbe"},  // the cut may fall inside a character
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(ConfigSection("1") + PttSection("partition#01", PartitionKeys("1", c.name, "a.bin", "10", "0"))),
              0);
    EXPECT_EQ(Hex(Entry(0).name.data(), 8), c.hex) << c.hex;
  }
}

TEST_F(ParserTest, ContentLargerThanItsPartitionFailsAfterAllEntries) {
  // One byte more than the partition's 0x100000.
  dir_.Write("big.bin", std::string(0x100001, '\0'));
  dir_.Write("b.bin", "bb");
  const int32_t result = Parse(ConfigSection("2") +
                               PttSection("partition#01", PartitionKeys("1", "BIG", "big.bin", "0x100000", "0x20000")) +
                               PttSection("partition#02", PartitionKeys("2", "B", "b.bin", "0x20000", "0x120000")));
  // The size check runs after the partitions and the boot image are done: the second record and
  // the boot image length below are filled in although the first partition does not fit.
  EXPECT_EQ(result, kPttContentTooLarge);
  ASSERT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(sink_.shown[0].text,
            "Partition#1 content size too large(Partition size = 0x100000, content size = 0x100001)");
  EXPECT_EQ(sink_.shown[0].caption, "ERROR");
  EXPECT_EQ(sink_.shown[0].icon, MessageIcon::kError);
  EXPECT_EQ(Entry(0).freeSpace, 0xFFFFFFFFu);  // modulo 2^32
  EXPECT_EQ(Entry(1).contentSize, 2u);
  EXPECT_EQ(table_.bootNandFileSize, 0x4000u);
}

TEST_F(ParserTest, ProtectedOneBecomesTheLengthAndGetsTheDigest) {
  // One million 'a': the FIPS 180 test vector, read across many pieces.
  dir_.Write("p.bin", std::string(1000000, 'a'));
  dir_.Write("abc.bin", "abc");
  const std::string ptt =
      ConfigSection("3") +
      PttSection("partition#01",
                 PartitionKeys("1", "P1", "p.bin", "0x100000", "0x20000", {{"partition_protected", "1"}})) +
      PttSection("partition#02",
                 PartitionKeys("2", "P2", "abc.bin", "0x1000", "0x120000", {{"partition_protected", "2"}})) +
      PttSection("partition#03",
                 PartitionKeys("3", "P3", "abc.bin", "0x1000", "0x140000", {{"partition_protected", "0x1"}}));
  ASSERT_EQ(Parse(ptt), 0);
  // The value 1 is a request: it is replaced by the image length and the digest is computed. Any
  // other non-zero value, such as the 2 in the second partition, is stored as it stands and sets
  // the flag but leaves the digest zero. The test is on the number, not the text, so 0x1 in the
  // third partition acts like 1 and becomes 3, the length of "abc".
  EXPECT_EQ(Entry(0).protectedValue, 1000000u);
  EXPECT_EQ(Entry(0).flags, kPartitionFlagProtected);
  EXPECT_EQ(Hex(Entry(0).digest.data(), 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Entry(1).protectedValue, 2u);
  EXPECT_EQ(Entry(1).flags, kPartitionFlagProtected);
  EXPECT_EQ(Entry(1).digest, (std::array<uint8_t, 20>{}));
  EXPECT_EQ(Entry(2).protectedValue, 3u);
  EXPECT_EQ(Hex(Entry(2).digest.data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(ParserTest, ShadowOneBecomesTheLengthAndFlagsFollowTheValuesAsRead) {
  dir_.Write("s.bin", std::string(0x2000, 's'));
  // Load, exec and header set their flags only when the value is exactly 1. "11" is read as 0x11,
  // so in the fourth case exec sets nothing. Protected sets its flag for a non-zero value, hence
  // also for -1. A shadow sets no flag: 1 becomes the image length, 0x2000, and 2 stays 2.
  const struct {
    Keys extra;
    uint32_t shadow;
    uint32_t flags;
  } cases[] = {
      {{{"partition_shadow", "1"}}, 0x2000, 0},
      {{{"partition_shadow", "2"}}, 2, 0},
      {{{"partition_load", "1"}, {"partition_exec", "1"}, {"partition_header", "1"}}, 0, 0xE},
      {{{"partition_load", "0x1"}, {"partition_exec", "11"}, {"partition_header", "0"}}, 0, kPartitionFlagLoad},
      {{{"partition_protected", "-1"}}, 0, kPartitionFlagProtected},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(ConfigSection("1") +
                    PttSection("partition#01", PartitionKeys("1", "S", "s.bin", "0x20000", "0", c.extra))),
              0);
    EXPECT_EQ(Entry(0).shadow, c.shadow);
    EXPECT_EQ(Entry(0).flags, c.flags);
  }
}

TEST_F(ParserTest, MissingRequiredKeysGiveTheirCodesAndKeepWhatWasRead) {
  dir_.Write("a.bin", "a");
  // The values are non-zero so that a field that was read can be told from one that is still
  // zeroed.
  const Keys full = PartitionKeys("7", "NAME", "a.bin", "0x100", "0x200", {{"partition_protected", "1"}});
  const struct {
    std::string key;
    int32_t code;
  } cases[] = {
      {"partition_id", 1000},   {"partition_name", 1001},   {"partition_path", 1002},
      {"partition_size", 1003}, {"partition_offset", 1004}, {"partition_protected", 1005},
  };
  // The codes follow the order in which the required keys are read, from 1000 for the id to 1005
  // for protected. The checks below rely on this: a field is filled exactly when its own code is
  // smaller than the code of the failure.
  for (const auto& c : cases) {
    for (const bool empty : {false, true}) {
      Keys keys = test::Without(full, c.key);
      if (empty) keys.emplace_back(c.key, "");  // present but empty reads as missing
      // The table outlives each parse, so the names are set again to show which of them this parse
      // touches.
      table_.fileNames[0] = "old";
      table_.fileNames[1] = "kept";
      // Partition 2 stands first in the text on purpose: partitions are taken by number, not by
      // position, so the failure in partition 1 still comes before it.
      EXPECT_EQ(Parse(ConfigSection("2") + PttSection("partition#02", full) + PttSection("partition#01", keys)),
                kPttPartitionFailed)
          << c.key;
      EXPECT_EQ(parser_.PartitionErrorText(), Format("GET Partition parameter01 error, #%d!", c.code)) << c.key;
      EXPECT_TRUE(sink_.shown.empty());
      // Zeroed, then filled up to the missing key; partition 2 never reached.
      EXPECT_EQ(Entry(0).index, 0u);
      EXPECT_EQ(Entry(0).id, c.code > 1000 ? 7u : 0u) << c.key;
      EXPECT_EQ(Entry(0).name[0], c.code > 1001 ? 'N' : 0) << c.key;
      // Three outcomes: a failure before the path leaves the old name, a missing path clears it,
      // and a later failure finds the new name stored. With the size missing (1003), for example,
      // the id is 7, the name is there and the file is a.bin, but the offset is still 0.
      EXPECT_EQ(table_.fileNames[0], c.code > 1002 ? "a.bin" : (c.code == 1002 ? "" : "old")) << c.key;
      EXPECT_EQ(Entry(0).offset, c.code > 1004 ? 0x200u : 0u) << c.key;
      // Zero even when only the last key is missing: the image is not measured until the required
      // keys have been read.
      EXPECT_EQ(Entry(0).contentSize, 0u);
      EXPECT_EQ(Entry(1), PartitionEntry::Filled(0xFF));
      EXPECT_EQ(table_.fileNames[1], "kept");
    }
  }
}

TEST_F(ParserTest, MissingImageShowsItsFullPath) {
  const int32_t result =
      Parse(ConfigSection("1") + PttSection("partition#01", PartitionKeys("1", "N", "gone.bin", "10", "0")));
  // Unlike a missing key, an image that cannot be opened also shows a message, and it has its own
  // code, 1009.
  EXPECT_EQ(result, kPttPartitionFailed);
  EXPECT_EQ(parser_.PartitionErrorText(), "GET Partition parameter01 error, #1009!");
  ASSERT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(sink_.shown[0].text, "不能打开文件: " + dir_.File("gone.bin"));
  EXPECT_EQ(sink_.shown[0].caption, "ERROR");
  EXPECT_EQ(sink_.shown[0].icon, MessageIcon::kError);

  // A folder is no image (a FIFO neither: partition_parser_posix_test).
  sink_.shown.clear();
  // The path "." resolves to the data folder itself, which exists but must be refused like a
  // missing file.
  EXPECT_EQ(Parse(ConfigSection("1") + PttSection("partition#01", PartitionKeys("1", "N", ".", "10", "0"))),
            kPttPartitionFailed);
  EXPECT_EQ(sink_.shown.size(), 1u);
}

TEST_F(ParserTest, NamesFromTheFileMayUseBackslashesAndGbk) {
  // The names in this test are UTF-8, and u8path makes the folder from them whatever the system's
  // own narrow encoding is.
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(dir_.File("镜像"))));
  dir_.Write("镜像/代码.bin", "12345");
  dir_.Write("镜像/启动.bin", "boot");
  // The whole text is turned into GBK, so finding the images takes both steps: decoding the names
  // and treating the backslash as a folder separator. The lengths 5 and 4 below show that the
  // right files were opened.
  const std::string ptt = test::ToGbk(ConfigSection("1", "镜像\\启动.bin") +
                                      PttSection("partition#01", PartitionKeys("1", "N", "镜像\\代码.bin", "10", "0")));
  ASSERT_EQ(Parse(ptt), 0);
  EXPECT_EQ(table_.fileNames[0], "镜像\\代码.bin");  // as the file has it
  EXPECT_EQ(Entry(0).contentSize, 5u);
  EXPECT_EQ(table_.bootNandFileName, "镜像\\启动.bin");
  EXPECT_EQ(table_.bootNandFileSize, 4u);
}

TEST_F(ParserTest, SectionNamesIgnoreCase) {
  dir_.Write("a.bin", "a");
  // The parser must find this section although the other tests write its name in lower case.
  ASSERT_EQ(Parse(ConfigSection("1") + PttSection("PARTITION#01", PartitionKeys("1", "N", "a.bin", "10", "0"))), 0);
  EXPECT_EQ(Entry(0).id, 1u);
}

TEST_F(ParserTest, BootNandMissingOrUnopenable) {
  // No boot image key at all is told apart from a key whose file cannot be opened, which is tried
  // below.
  EXPECT_EQ(Parse(PttSection("partition_table_config_start", {{"number_of_partition", "0"}})), kPttBootNandMissing);
  EXPECT_EQ(table_.bootNandFileName, "");
  // A marker value, so the check below can tell a size left alone from one set to 0.
  table_.bootNandFileSize = 1234;
  EXPECT_EQ(Parse(ConfigSection("0", "nothere.bin")), kPttBootNandOpenFailed);
  EXPECT_TRUE(sink_.shown.empty());
  EXPECT_EQ(table_.bootNandFileSize, 1234u);  // kept from before
  EXPECT_EQ(Entry(0).offset, 0u);             // the partitions were done
}

TEST_F(ParserTest, UnreadableTableFilesReadAsWithoutCount) {
  const std::string valid = ConfigSection("0");
  // The garbage is given with its length because it begins with a zero byte, which would otherwise
  // end the string. The enormous file starts with a valid table and exceeds the limit only through
  // trailing spaces, so it is refused for its size and not for its content.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"binary garbage", std::string("\x00\x01\x02\x7f[]=\n\x13", 10)},
      {"enormous", valid + std::string(kProfileFileLimit, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.bytes), kPttCountMissing) << c.what;
    EXPECT_TRUE(sink_.shown.empty()) << c.what;
  }
  // Refers to the last case of the loop, the enormous file.
  EXPECT_FALSE(parser_.FileError().empty());
  EXPECT_EQ(parser_.LoadPartitionTable(dir_.File("absent.ptt")), kPttCountMissing);
  EXPECT_NE(parser_.FileError().find("absent.ptt"), std::string::npos);
  EXPECT_EQ(parser_.LoadPartitionTable(dir_.path()), kPttCountMissing);  // a folder
}

TEST_F(ParserTest, EveryParseStartsFromFreshRecordsButKeepsLaterFileNames) {
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) dir_.Write(name, name);
  ASSERT_EQ(Parse(ConfigSection("3") + PttSection("partition#01", PartitionKeys("1", "A", "a.bin", "10", "0")) +
                  PttSection("partition#02", PartitionKeys("2", "B", "b.bin", "10", "10")) +
                  PttSection("partition#03", PartitionKeys("3", "C", "c.bin", "10", "20"))),
            0);
  // Three partitions are followed by one. The records behind the new end mark must be blank again,
  // while the file names from the second on stay from the first parse. File names at or beyond the
  // count are therefore stale and must not be used.
  ASSERT_EQ(Parse(ConfigSection("1") + PttSection("partition#01", PartitionKeys("9", "Z", "c.bin", "10", "0"))), 0);
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(Entry(0).id, 9u);
  EXPECT_EQ(Entry(1).offset, 0u);
  EXPECT_EQ(Entry(1).id, 0xFFFFFFFFu);
  EXPECT_EQ(Entry(2), PartitionEntry::Filled(0xFF));
  EXPECT_EQ(table_.fileNames[0], "c.bin");
  EXPECT_EQ(table_.fileNames[1], "b.bin");
  EXPECT_EQ(table_.fileNames[2], "c.bin");
}

TEST_F(ParserTest, KeysMayStandInAnyOrderAndOthersAreIgnored) {
  dir_.Write("a.bin", "abcd");
  // The count of 5 stands in a foreign section and must not be taken. The partition section comes
  // before the config section, its keys are out of order, blanks surround some values, and both 0X
  // and a leading plus are accepted before hexadecimal digits.
  const std::string ptt =
      "; written by hand\r\n[other]\r\nnumber_of_partition=5\r\n"
      "[partition#01]\r\n  partition_offset = 0X40000 \r\npartition_size=+20000\r\nunknown=1\r\n"
      "partition_protected=0\r\npartition_path=a.bin\r\npartition_name=N\r\npartition_id=0x71\r\n"
      "[partition_table_config_start]\r\nBootNand = boot.bin\r\nnumber_of_partition = 1\r\n";
  ASSERT_EQ(Parse(ptt), 0);
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(Entry(0).id, 0x71u);
  EXPECT_EQ(Entry(0).offset, 0x40000u);
  EXPECT_EQ(Entry(0).size, 0x20000u);
}

TEST_F(ParserTest, QuotedValuesAndStrayBytesReadAsTheWindowsReaderReadsThem) {
  dir_.Write("a.bin", "abcd");
  // Saved by an editor in UTF-8: the comment's last character leaves a lead
  // byte before CR; the name carries a Latin-1 byte. Values in quotes.
  const std::string ptt =
      "; \xE4\xB8\xAD\r\n"
      "[partition_table_config_start]\r\nnumber_of_partition=\"1\"\r\nBootNand=\"boot.bin\"\r\n"
      "[partition#01]\r\npartition_id='0x21'\r\npartition_name=\"B\xE9\"\r\npartition_path=\"a.bin\"\r\n"
      "partition_size=\"0x100\"\r\npartition_offset=\"0x20000\"\r\npartition_protected=\"1\"\r\n";
  // Both quote styles must be stripped before the numbers are read and the files opened.
  ASSERT_EQ(Parse(ptt), 0) << parser_.FileError();
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(table_.bootNandFileName, "boot.bin");
  EXPECT_EQ(table_.bootNandFileSize, 0x4000u);
  EXPECT_EQ(table_.fileNames[0], "a.bin");
  EXPECT_EQ(Entry(0).id, 0x21u);
  // The byte E9 would begin a two-byte GBK character, but a quote cannot be its second half. It
  // becomes a single question mark, 3f, and the quote still closes the value.
  EXPECT_EQ(Hex(Entry(0).name.data(), 8), "423f000000000000");  // "B?"
  EXPECT_EQ(Entry(0).size, 0x100u);
  EXPECT_EQ(Entry(0).offset, 0x20000u);
  // The quoted 1 counts as exactly 1, so it is replaced by the length of "abcd" and the digest is
  // computed.
  EXPECT_EQ(Entry(0).protectedValue, 4u);
  EXPECT_EQ(Hex(Entry(0).digest.data(), 20), "81fe8bfe87576c3ecb22426f8e57847382917acf");
}

TEST(CheckContentSizes, StopsAtTheFirstPartitionTooLarge) {
  PartitionTable table;
  table.count = 3;
  table.entries[0].size = 0x10;
  // Content that fills its partition exactly is allowed; one byte more, as in the next record, is
  // not.
  table.entries[0].contentSize = 0x10;
  table.entries[1].size = 0x10;
  table.entries[1].contentSize = 0x11;
  table.entries[2].size = 0;
  // Also too large, but it must not be reported, since the check ends at the record before it.
  table.entries[2].contentSize = 0xFFFF;
  RecordingSink sink;
  EXPECT_EQ(CheckContentSizes(table, sink), 1);
  ASSERT_EQ(sink.shown.size(), 1u);
  // The message counts partitions from 1, so the record at index 1 is named Partition#2.
  EXPECT_EQ(sink.shown[0].text, "Partition#2 content size too large(Partition size = 0x10, content size = 0x11)");
  // The oversized records now lie beyond the count, and the check must not look at them.
  table.count = 1;
  EXPECT_EQ(CheckContentSizes(table, sink), 0);
}

}  // namespace
}  // namespace tarnoset
