#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoset {
namespace {

std::string Hex(const Sha1Digest& d) {
  std::string out;
  for (uint8_t b : d) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The published SHA-1 test vectors: the same digests on every platform.
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string text;
    int repeat;
    const char* digest;
  };
  const Case cases[] = {
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    Sha1 sha1;
    ASSERT_TRUE(sha1.Ok());
    for (int i = 0; i < c.repeat; ++i) sha1.Update(Bytes(c.text));
    Sha1Digest d{};
    ASSERT_TRUE(sha1.Finish(d));
    EXPECT_EQ(Hex(d), c.digest) << "text \"" << c.text.substr(0, 16) << "\" x" << c.repeat;
  }
}

// Pieces of any size, split anywhere, give the digest of the whole.
TEST(Sha1, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  Sha1 whole;
  whole.Update(data);
  Sha1Digest expected{};
  ASSERT_TRUE(whole.Finish(expected));
  for (size_t piece : {1u, 63u, 64u, 65u, 4096u, 65536u}) {
    Sha1 sha1;
    for (size_t at = 0; at < data.size(); at += piece) {
      sha1.Update(std::span<const uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
    }
    Sha1Digest d{};
    ASSERT_TRUE(sha1.Finish(d));
    EXPECT_EQ(d, expected) << "pieces of " << piece;
  }
}

// A digest ends once: a second Finish is refused rather than giving a
// digest of nothing.
TEST(Sha1, FinishesOnce) {
  Sha1 sha1;
  sha1.Update(Bytes("abc"));
  Sha1Digest d{};
  ASSERT_TRUE(sha1.Finish(d));
  EXPECT_FALSE(sha1.Finish(d));
  EXPECT_EQ(d, Sha1Digest{});
  EXPECT_FALSE(sha1.Ok());
}

}  // namespace
}  // namespace tarnoset
