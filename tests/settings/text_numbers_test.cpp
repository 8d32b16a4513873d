/*
 * Pins down how text becomes numbers: reading stops at the first character that does not fit, text
 * without digits gives 0, and values too large for the type stop at its limit instead of wrapping.
 */
#include "settings/text_numbers.h"

#include <gtest/gtest.h>

namespace tarnoset {
namespace {

TEST(DecimalToInt32, ReadsLikeAtoi) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-1", -1},
      {"+7", 7},
      {"  12abc", 12},
      {"\t3", 3},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"1 2", 1},
      {"0x10", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalToInt32(c.text), c.value) << '"' << c.text << '"';
}

// A minus sign negates modulo 2^32, so -0x10 gives 0xFFFFFFF0, but a magnitude beyond 32 bits
// gives 0xFFFFFFFF with or without the sign.
TEST(TextToUint32, ReadsLikeStrtoulInBase16) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"100000", 0x100000},
      {"0x100000", 0x100000},
      {"0X1f", 0x1F},
      {"ff", 0xFF},
      {"1g", 1},
      {"0x", 0},
      {"0xg", 0},
      {"zz", 0},
      {"-1", 0xFFFFFFFF},
      {"-0x10", 0xFFFFFFF0},
      {"+0x10", 0x10},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"100000000", 0xFFFFFFFF},
      {"-100000000", 0xFFFFFFFF},
      {"0x0000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToUint32(c.text, 16), c.value) << '"' << c.text << '"';
}

TEST(TextToUint32, ReadsDecimalCounts) {
  EXPECT_EQ(TextToUint32("16", 10), 16u);
  EXPECT_EQ(TextToUint32("17", 10), 17u);
  EXPECT_EQ(TextToUint32("-1", 10), 0xFFFFFFFFu);
  // Base 10 knows no 0x prefix: the leading 0 is read and the x ends the number.
  EXPECT_EQ(TextToUint32("0x10", 10), 0u);
  EXPECT_EQ(TextToUint32("1a", 10), 1u);
  EXPECT_EQ(TextToUint32("4294967296", 10), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tarnoset
