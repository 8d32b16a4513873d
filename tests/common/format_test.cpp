/*
 * Checks that Format follows the rules of printf, passes UTF-8 text through, and sets no fixed
 * limit on the result's length.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace tarnoset {
namespace {

TEST(Format, FormatsLikePrintf) {
  EXPECT_EQ(Format("0x%08X", 0x60000u), "0x00060000");
  EXPECT_EQ(Format("%d秒", 61), "61秒");
  EXPECT_EQ(Format("%3.2f S", 0.999), "1.00 S");
  EXPECT_EQ(Format("%s", ""), "");
}

TEST(Format, LongTextIsNotCut) {
  const std::string big(10000, 'x');
  EXPECT_EQ(Format("[%s]", big.c_str()).size(), big.size() + 2);
}

}  // namespace
}  // namespace tarnoset
