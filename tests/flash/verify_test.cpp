// The comparison behind --verify: what was written against what came back,
// and where the first difference lies.

#include "flash/verify.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnoset {
namespace {

TEST(CompareImage, FindsTheFirstDifferenceAndCountsAShortReadBackAsOne) {
  // Three blocks of 4 bytes, the partition starting at flash block 10.
  const std::vector<uint8_t> written = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> v = written;
    v[at] = value;
    return v;
  };
  auto shortened = [&](size_t n) { return std::vector<uint8_t>(written.begin(), written.begin() + n); };
  std::vector<uint8_t> twoDifferences = with(5, 0);
  twoDifferences[10] = 0;
  std::vector<uint8_t> longer = written;
  longer.insert(longer.end(), {0xFF, 0xFF});
  struct Case {
    const char* name;
    std::vector<uint8_t> read;
    int64_t offset;  // -1 equal
  };
  const Case cases[] = {
      {"the same", written, -1},
      {"longer, the same at first", longer, -1},
      {"one byte", with(11, 0), 11},
      {"two blocks, the first named", twoDifferences, 5},
      {"shorter by a block", shortened(8), 8},
      {"shorter by a byte", shortened(11), 11},
      {"nothing read back", {}, 0},
  };
  for (const Case& c : cases) {
    ImageCheck check;
    CompareImage(written, c.read, 4, 10, check);
    EXPECT_EQ(check.bytes, written.size()) << c.name;
    EXPECT_EQ(check.equal, c.offset < 0) << c.name;
    EXPECT_EQ(check.firstDifferentOffset, c.offset) << c.name;
    EXPECT_EQ(check.firstDifferentBlock, c.offset < 0 ? -1 : c.offset / 4) << c.name;
    EXPECT_EQ(check.flashBlock, c.offset < 0 ? -1 : 10 + c.offset / 4) << c.name;
  }
}

}  // namespace
}  // namespace tarnoset
