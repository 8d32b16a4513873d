#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnoset {
namespace {

using test::TempDir;

// Opens the GBK bytes `content` as settings.ini in a fresh folder.
class IniFileTest : public ::testing::Test {
 protected:
  bool Open(const std::string& content) {
    dir_.Write("settings.ini", content);
    ini_.SetFolder(dir_.path());
    ini_.SetFileName("settings");
    return ini_.OpenRead();
  }
  TempDir dir_;
  IniFile ini_;
};

TEST_F(IniFileTest, FileNameGetsIniAndFolderIsTakenAsGiven) {
  IniFile ini;
  ini.SetFolder("/some/folder/");
  ini.SetFileName("FlashChip");
  EXPECT_EQ(ini.Path(), "/some/folder/FlashChip.ini");
}

TEST_F(IniFileTest, ReadsKeysOfASection) {
  ASSERT_TRUE(Open("[PATH]\r\nPTT=/data/a.ptt\r\nCOMPORT=3\r\n"));
  std::string ptt;
  int32_t port = -5;
  EXPECT_TRUE(ini_.GetString("PATH", "PTT", ptt));
  EXPECT_EQ(ptt, "/data/a.ptt");
  EXPECT_TRUE(ini_.GetInt("PATH", "COMPORT", port));
  EXPECT_EQ(port, 3);
}

TEST_F(IniFileTest, SectionAndKeyNamesMatchWhenContainedAndCaseSensitively) {
  ASSERT_TRUE(Open("# notes about MYPATHS\r\nXPTTY=first\r\n[PATH]\r\nptt=lower\r\n"));
  std::string value;
  // "PATH" occurs first inside the comment line; the key part XPTTY contains PTT.
  EXPECT_TRUE(ini_.GetString("PATH", "PTT", value));
  EXPECT_EQ(value, "first");
  // Case counts: "ptt" is not "PTT", and "path" is in no line.
  EXPECT_FALSE(ini_.GetString("path", "ptt", value));
  EXPECT_TRUE(ini_.GetString("[PATH]", "ptt", value));
  EXPECT_EQ(value, "lower");
}

TEST_F(IniFileTest, GetIntGoesOnIntoLaterSectionsWhereGetStringStops) {
  ASSERT_TRUE(Open("[EC,76]\nBLOCK_NUM=4096\n[EC,DA]\nPAGE_SIZE=2048\nSPARE_SIZE=64\n[VERSION]\nDATE=2007\n"));
  int32_t n = -1;
  std::string s = "unchanged";
  EXPECT_TRUE(ini_.GetInt("EC,76", "SPARE_SIZE", n));
  EXPECT_EQ(n, 64);
  EXPECT_FALSE(ini_.GetString("EC,76", "PAGE_SIZE", s));
  EXPECT_EQ(s, "unchanged");
  EXPECT_TRUE(ini_.GetString("EC,DA", "PAGE_SIZE", s));
  EXPECT_EQ(s, "2048");
  // Missing everywhere: false, output unchanged.
  n = 77;
  EXPECT_FALSE(ini_.GetInt("EC,76", "WRITE_TIME", n));
  EXPECT_EQ(n, 77);
  EXPECT_FALSE(ini_.GetInt("EC,99", "BLOCK_NUM", n));
}

TEST_F(IniFileTest, LinesWithBracketOrWithoutKeyPartAreSkipped) {
  // A value with '[' hides its line from GetInt and ends GetString's search.
  ASSERT_TRUE(Open("[PATH]\nPTT=/x/[old]/a.ptt\n=5\nno equals sign\nCOMPORT=2\nPTT=second\n"));
  int32_t port = 0;
  std::string ptt;
  EXPECT_TRUE(ini_.GetInt("PATH", "COMPORT", port));
  EXPECT_EQ(port, 2);
  EXPECT_FALSE(ini_.GetString("PATH", "PTT", ptt));
  int32_t ptti = -1;
  EXPECT_TRUE(ini_.GetInt("PATH", "PTT", ptti));  // skips the '[' line, finds "second"
  EXPECT_EQ(ptti, 0);
}

TEST_F(IniFileTest, ValuesLoseSpacesOnlyAndConvertLikeAtoi) {
  ASSERT_TRUE(Open("[S]\nA=   /path with spaces/x.ptt   \nB=\t7\t\nC= 12abc\nD=abc\nE=a=b\n"));
  std::string s;
  int32_t n = -1;
  EXPECT_TRUE(ini_.GetString("S", "A", s));
  EXPECT_EQ(s, "/path with spaces/x.ptt");
  EXPECT_TRUE(ini_.GetString("S", "B", s));
  EXPECT_EQ(s, "\t7\t");
  EXPECT_TRUE(ini_.GetInt("S", "B", n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(ini_.GetInt("S", "C", n));
  EXPECT_EQ(n, 12);
  EXPECT_TRUE(ini_.GetInt("S", "D", n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(ini_.GetString("S", "E", s));
  EXPECT_EQ(s, "a=b");
}

TEST_F(IniFileTest, FindSectionLeavesThePositionBehindTheLine) {
  ASSERT_TRUE(Open("K=before\n[S]\nK=after\n"));
  EXPECT_TRUE(ini_.FindSection("[S]"));
  EXPECT_FALSE(ini_.FindSection("[T]"));
  std::string v;
  EXPECT_TRUE(ini_.GetString("[S]", "K", v));
  EXPECT_EQ(v, "after");
}

TEST_F(IniFileTest, ConvertsTheWholeGbkFileBeforeMatching) {
  // 0x81 0x5B is one character whose trail byte is '['; 0x81 0x5C has '\'.
  // Matched byte by byte, the first would end GetString's search.
  ASSERT_TRUE(Open("[PATH]\r\nPTT=/d/\x81\x5B\x81\x5C.ptt\r\nCOMPORT=1\r\n"));
  std::string ptt;
  EXPECT_TRUE(ini_.GetString("PATH", "PTT", ptt));
  EXPECT_EQ(ptt, "/d/\xE4\xB9\x95\xE4\xB9\x97.ptt");  // UTF-8 of the two characters
}

TEST_F(IniFileTest, CrLfAndBareLfBothEndLinesLoneCrStays) {
  ASSERT_TRUE(Open("[S]\r\nA=1\nB=x\ry\r\nC=last"));
  std::string s;
  EXPECT_TRUE(ini_.GetString("S", "A", s));
  EXPECT_EQ(s, "1");
  EXPECT_TRUE(ini_.GetString("S", "B", s));
  EXPECT_EQ(s, "x\ry");
  EXPECT_TRUE(ini_.GetString("S", "C", s));
  EXPECT_EQ(s, "last");
}

TEST_F(IniFileTest, RefusesFilesItCannotRead) {
  IniFile missing;
  missing.SetFolder(dir_.path());
  missing.SetFileName("absent");
  EXPECT_FALSE(missing.OpenRead());
  EXPECT_FALSE(missing.Error().empty());
  int32_t n = 0;
  EXPECT_FALSE(missing.GetInt("PATH", "COMPORT", n));
}

TEST_F(IniFileTest, BytesThatAreNotGbkReadAsQuestionMarks) {
  // One odd byte (a hand edit in another code page) costs that character,
  // not the file; a lead byte before the line end leaves the line end alone.
  ASSERT_TRUE(Open("[PATH]\r\nPTT=/d/\xFF\xE9\r\nCOMPORT=3\r\n"));
  std::string ptt;
  int32_t port = -1;
  EXPECT_TRUE(ini_.GetString("PATH", "PTT", ptt));
  EXPECT_EQ(ptt, "/d/??");
  EXPECT_TRUE(ini_.GetInt("PATH", "COMPORT", port));
  EXPECT_EQ(port, 3);
}

TEST_F(IniFileTest, ReadsFromMemory) {
  IniFile ini;
  ASSERT_TRUE(ini.OpenReadBytes("[VERSION]\r\nDATE=2007-09-19\r\nVER=1.0\r\n"));
  std::string date;
  EXPECT_TRUE(ini.GetString("VERSION", "DATE", date));
  EXPECT_EQ(date, "2007-09-19");
}

TEST_F(IniFileTest, WritesGbkWithCrLf) {
  IniFile ini;
  ini.SetFolder(dir_.path());
  ini.SetFileName("out");
  EXPECT_FALSE(ini.WriteSection("PATH"));  // nothing open
  ASSERT_TRUE(ini.OpenWrite());
  EXPECT_TRUE(ini.WriteSection("PATH"));
  EXPECT_TRUE(ini.WriteString("PTT", "/固件/a.ptt"));
  EXPECT_TRUE(ini.WriteInt("COMPORT", -1));
  EXPECT_FALSE(dir_.Exists("out.ini"));  // nothing on disk before Close
  EXPECT_TRUE(ini.Close());
  EXPECT_EQ(dir_.Read("out.ini"), "[PATH]\r\nPTT=/\xB9\xCC\xBC\xFE/a.ptt\r\nCOMPORT=-1\r\n");
  EXPECT_FALSE(ini.WriteInt("COMPORT", 1));
}

TEST_F(IniFileTest, FailedWriteKeepsTheOldFile) {
  dir_.Write("out.ini", "[PATH]\r\nPTT=old\r\n");
  IniFile ini;
  ini.SetFolder(dir_.path());
  ini.SetFileName("out");
  ASSERT_TRUE(ini.OpenWrite());
  ini.WriteString("PTT", "emoji \xF0\x9F\x98\x80 has no GBK form");
  EXPECT_FALSE(ini.Close());
  EXPECT_EQ(dir_.Read("out.ini"), "[PATH]\r\nPTT=old\r\n");

  IniFile nowhere;
  nowhere.SetFolder(dir_.File("no-such-folder/"));
  nowhere.SetFileName("out");
  ASSERT_TRUE(nowhere.OpenWrite());
  nowhere.WriteSection("PATH");
  EXPECT_FALSE(nowhere.Close());
  EXPECT_FALSE(nowhere.Error().empty());
}

}  // namespace
}  // namespace tarnoset
