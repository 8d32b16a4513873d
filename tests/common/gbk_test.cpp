#include "common/gbk.h"

#include <gtest/gtest.h>

namespace tarnoset {
namespace {

TEST(Gbk, RoundTripsChineseText) {
  const std::string utf8 = "代码升级！";
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk(utf8, gbk));
  EXPECT_EQ(gbk, "\xB4\xFA\xC2\xEB\xC9\xFD\xBC\xB6\xA3\xA1");
  std::string back;
  ASSERT_TRUE(GbkToUtf8(gbk, back));
  EXPECT_EQ(back, utf8);
}

TEST(Gbk, TrailByteMayBeBracketOrBackslash) {
  // 0x5C and 0x5B are valid trail bytes: matching lines before conversion
  // would split these characters.
  std::string utf8;
  ASSERT_TRUE(GbkToUtf8("\x81\x5C\x81\x5B", utf8));
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk(utf8, gbk));
  EXPECT_EQ(gbk, "\x81\x5C\x81\x5B");
}

TEST(Gbk, RejectsBytesThatAreNotGbk) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"lead byte at the end", "abc\x81"},
      {"0xFF lead byte", "\xFF\x40"},
      {"bad trail byte", "\x81\x7F"},
  };
  for (const Case& c : cases) {
    std::string out = "junk";
    std::string error;
    EXPECT_FALSE(GbkToUtf8(c.bytes, out, &error)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_NE(error.find("not GBK"), std::string::npos) << c.name;
  }
}

TEST(Gbk, RejectsUtf8ThatGbkCannotHold) {
  std::string out;
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", out));  // an emoji
  EXPECT_FALSE(Utf8ToGbk("\xC3", out));              // cut UTF-8
}

TEST(Gbk, LeadBytesOfTheWholeRangeFormOneCharacter) {
  // GBK extends GB2312 (leads 0xA1..0xF7) to leads 0x81..0xFE and trails
  // 0x40..0xFE: names and paths written on Windows use all of them.
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {"\x81\x40", "丂"},                                // the first lead byte
      {"\xA0\xFE", "狛"},                                // just below GB2312's leads
      {"\xF8\x40", "鳣"},                                // just above them
      {"\xFD\x9B", "龥"}, {"\xFE\x40", "\xEF\xA8\x8C"},  // the last lead byte: U+FA0C, a compatibility ideograph
  };
  for (const Case& c : cases) {
    std::string utf8;
    ASSERT_TRUE(GbkToUtf8(c.gbk, utf8)) << c.utf8;
    EXPECT_EQ(utf8, c.utf8);
    std::string gbk;
    ASSERT_TRUE(Utf8ToGbk(c.utf8, gbk)) << c.utf8;
    EXPECT_EQ(gbk, c.gbk);
    // A name from the handset is shown as its character, not as two bytes.
    EXPECT_EQ(GbkForDisplay("a" + c.gbk + "b"), "a" + c.utf8 + "b");
  }
}

TEST(Gbk, DisplayEscapesWhatDoesNotDecode) {
  EXPECT_EQ(GbkForDisplay(std::string("ab\x01\xFF", 4)), "ab\\x01\\xFF");
  EXPECT_EQ(GbkForDisplay("\xB4\xFA\xC2\xEB"), "代码");
}

}  // namespace
}  // namespace tarnoset
