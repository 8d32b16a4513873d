#include "common/printable.h"

#include <gtest/gtest.h>

namespace tarnoset {
namespace {

TEST(Printable, EscapesWhatATerminalWouldObeyAndKeepsText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"1-1", "1-1"},
      {"读取代码 parti_02_内核", "读取代码 parti_02_内核"},
      {"\033[2J\033[H1-1", "\\x1B[2J\\x1B[H1-1"},
      {"a\tb\rc\nd", "a\\x09b\\x0Dc\\x0Ad"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7F", "\\x7F"},
      {"\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},  // CSI as a C1 character
      {"\x9B"
       "2J",
       "\\x9B2J"},                                   // CSI as a lone byte
      {"\xC2\xA0", "\xC2\xA0"},                      // U+00A0, the first after C1
      {"\xE4\xB8", "\\xE4\\xB8"},                    // a cut character
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xF0\x9F\x93\xB1", "\xF0\x9F\x93\xB1"},      // a four-byte character
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
}

TEST(Printable, LinesKeepTheirLineEndsOnly) {
  EXPECT_EQ(PrintableLines("first\nsecond\033[K\r\nthird\rfourth\r"), "first\nsecond\\x1B[K\r\nthird\\x0Dfourth\\x0D");
}

}  // namespace
}  // namespace tarnoset
