#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnoset {
namespace {

using test::TempDir;

class ProfileTest : public ::testing::Test {
 protected:
  void Use(const std::string& content) {
    dir_.Write("t.ptt", content);
    ini_.SetProfilePath(dir_.File("t.ptt"));
  }
  std::string Read(const std::string& section, const std::string& key, int32_t* n = nullptr) {
    std::string text = "garbage";
    const int32_t got = ini_.ReadProfileString(section, key, text);
    if (n) *n = got;
    return text;
  }
  TempDir dir_;
  IniFile ini_;
};

TEST_F(ProfileTest, NamesAreCaseBlindAndBlanksAroundKeysAndValuesGo) {
  Use("[Partition#01]\r\n  PARTITION_PATH \t=\t code.bin  \r\n[partition_table_config_start]\nBootNand=boot.bin\n");
  int32_t n = 0;
  EXPECT_EQ(Read("partition#01", "partition_path", &n), "code.bin");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Read("PARTITION_TABLE_CONFIG_START", "bootnand"), "boot.bin");
  EXPECT_TRUE(ini_.ProfileError().empty());
}

TEST_F(ProfileTest, MissingAndEmptyValuesReadAsNothing) {
  Use("[s]\nempty=\nblank=   \nnovalue\n[t]\nother=1\n");
  int32_t n = -1;
  for (const char* key : {"empty", "blank", "novalue", "absent", "other"}) {
    EXPECT_EQ(Read("s", key, &n), "") << key;
    EXPECT_EQ(n, 0) << key;
  }
  EXPECT_EQ(Read("nosuch", "other", &n), "");
  uint32_t number = 99;
  EXPECT_EQ(ini_.ReadProfileNumber("s", "empty", number, 16), 0);
  EXPECT_EQ(number, 0u);  // stored in any case
}

TEST_F(ProfileTest, OnlyTheWholeSectionNameMatchesAndTheFirstSectionWins) {
  Use("[partition#011]\nk=a\n[ partition#01 ]\nk=b\n[partition#01]\nk=c\nk=d\n[partition#01]\nk=e\nx=f\n");
  // "[ partition#01 ]" keeps its blanks; the first exact section is searched
  // alone, its first key wins, and a later section of that name is not seen.
  EXPECT_EQ(Read("partition#01", "k"), "c");
  EXPECT_EQ(Read("partition#01", "x"), "");
  EXPECT_EQ(Read(" partition#01 ", "k"), "c");  // the name asked for is trimmed
}

TEST_F(ProfileTest, KeysBeforeAnySectionAndStrayLinesAreIgnored) {
  Use("k=top\n[s\nk=no-header\n[s]\n; a comment\nk=yes\n");
  EXPECT_EQ(Read("s", "k"), "yes");
}

TEST_F(ProfileTest, ValuesAreCutTo254Bytes) {
  const std::string longValue(300, 'a');
  // 253 ASCII bytes then a double-byte character: the character does not fit.
  const std::string gbkValue = std::string(253, 'b') + "\xB9\xCC" + "tail";
  Use("[s]\nlong=" + longValue + "\nwide=" + gbkValue + "\n");
  int32_t n = 0;
  EXPECT_EQ(Read("s", "long", &n), std::string(254, 'a'));
  EXPECT_EQ(n, 254);
  EXPECT_EQ(Read("s", "wide", &n), std::string(253, 'b'));
  EXPECT_EQ(n, 253);
}

TEST_F(ProfileTest, TheCutKeepsEveryDoubleByteCharacterWhole) {
  // Lead bytes from 0x81 to 0xFE, not only GB2312's 0xA1..0xF7: a character
  // whose second byte would be the 255th is left out whole, one that ends at
  // the 254th stays.
  for (const std::string character : {"\x81\x40", "\xA0\xFE", "\xB9\xCC", "\xF8\x40", "\xFE\x40"}) {
    Use("[s]\nout=" + std::string(253, 'b') + character + "\nin=" + std::string(252, 'b') + character + "\n");
    std::string gbk;
    EXPECT_EQ(ini_.ReadProfileBytes("s", "out", gbk), 253);
    EXPECT_EQ(gbk, std::string(253, 'b'));
    EXPECT_EQ(ini_.ReadProfileBytes("s", "in", gbk), 254);
    EXPECT_EQ(gbk, std::string(252, 'b') + character);
  }
}

TEST_F(ProfileTest, BytesStayGbkAndNumbersReadInTheirBase) {
  Use("[s]\nname=\xCF\xB5\xCD\xB3\xB4\xFA\xC2\xEB\nhex=0x1F\ndec=16\nneg=-1\nnodigits=zz\n");
  std::string gbk;
  EXPECT_EQ(ini_.ReadProfileBytes("s", "name", gbk), 8);
  EXPECT_EQ(gbk, "\xCF\xB5\xCD\xB3\xB4\xFA\xC2\xEB");
  EXPECT_EQ(Read("s", "name"), "系统代码");
  uint32_t v = 0;
  EXPECT_EQ(ini_.ReadProfileNumber("s", "hex", v, 16), 4);
  EXPECT_EQ(v, 0x1Fu);
  EXPECT_EQ(ini_.ReadProfileNumber("s", "dec", v, 10), 2);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(ini_.ReadProfileNumber("s", "neg", v, 10), 2);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(ini_.ReadProfileNumber("s", "nodigits", v, 16), 2);  // present, reads 0
  EXPECT_EQ(v, 0u);
}

TEST_F(ProfileTest, UnreadableFilesHaveNoKeysAndSayWhy) {
  ini_.SetProfilePath(dir_.File("absent.ptt"));
  EXPECT_EQ(Read("s", "k"), "");
  EXPECT_NE(ini_.ProfileError().find("absent.ptt"), std::string::npos);

  // The file is read again after SetProfilePath.
  Use("[s]\nk=v\n");
  EXPECT_EQ(Read("s", "k"), "v");
}

TEST_F(ProfileTest, OnePairOfQuotesAroundAValueIsDropped) {
  const struct {
    std::string value;
    std::string read;
  } cases[] = {
      {"\"code.bin\"", "code.bin"},
      {"'code.bin'", "code.bin"},
      {"  \"code.bin\"  ", "code.bin"},        // blanks go first
      {"\" spaced name \"", " spaced name "},  // blanks inside the quotes stay
      {"\"a\"b\"", "a\"b"},
      {"\"\"x\"\"", "\"x\""},          // only one pair
      {"\"code.bin'", "\"code.bin'"},  // quotes that do not pair stay
      {"code.bin\"", "code.bin\""},
      {"\"", "\""},
      {"\"\"", ""},  // nothing inside: missing
      {"''", ""},
  };
  for (const auto& c : cases) {
    Use("[s]\r\nk=" + c.value + "\r\n");
    int32_t n = -1;
    EXPECT_EQ(Read("s", "k", &n), c.read) << c.value;
    EXPECT_EQ(n, static_cast<int32_t>(c.read.size())) << c.value;
  }
  Use("[s]\r\nid=\"0x21\"\r\n");
  uint32_t id = 0;
  EXPECT_EQ(ini_.ReadProfileNumber("s", "id", id, 16), 4);
  EXPECT_EQ(id, 0x21u);
}

TEST_F(ProfileTest, BytesThatAreNotGbkReadAsQuestionMarks) {
  // A comment saved as UTF-8 (E4 B8 AD, then CR: the last lead byte has no
  // trail), a lead byte before '=', a byte 0xFF, a file that ends inside a
  // character. The rest of the file reads as usual.
  Use("; \xE4\xB8\xAD\r\n[s]\r\nk\x81=v\r\nname=A\xFF"
      "B\r\nlast=\xB9");
  EXPECT_EQ(Read("s", "k?"), "v");
  std::string gbk;
  EXPECT_EQ(ini_.ReadProfileBytes("s", "name", gbk), 3);
  EXPECT_EQ(gbk, "A?B");
  EXPECT_EQ(Read("s", "last"), "?");
  EXPECT_TRUE(ini_.ProfileError().empty());
}

}  // namespace
}  // namespace tarnoset
