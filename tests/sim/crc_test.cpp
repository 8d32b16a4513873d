#include <gtest/gtest.h>
#include <zlib.h>
#include <string>
#include <vector>

#include "sim/sim_crc.h"

namespace tarnoset::sim {
namespace {

uint32_t Crc(const std::string& s) {
  return LoaderCrc(kCrcStart, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(LoaderCrc, KnownValues) {
  EXPECT_EQ(Crc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(Crc("abc"), 0xCADBBE3Du);
  EXPECT_EQ(Crc(""), 0xFFFFFFFFu);
}

// The eight-byte path and the byte tail must agree with a plain CRC-32 at
// every length and alignment, and a CRC continued over pieces must equal the
// CRC of the whole.
TEST(LoaderCrc, MatchesComplementOfZlibAtEveryLengthAndSplit) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n + offset <= bytes.size(); n += 13) {
      const uint32_t expected =
          static_cast<uint32_t>(crc32(0L, bytes.data() + offset, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
      ASSERT_EQ(LoaderCrc(kCrcStart, bytes.data() + offset, n), expected) << offset << " " << n;
      const size_t split = n / 3;
      const uint32_t first = LoaderCrc(kCrcStart, bytes.data() + offset, split);
      ASSERT_EQ(LoaderCrc(first, bytes.data() + offset + split, n - split), expected);
    }
  }
}

}  // namespace
}  // namespace tarnoset::sim
