// The partition table parser against what only POSIX gives a test: a FIFO
// in a folder (it would block a reader until someone writes to it) and
// /proc/self/mem (a regular file that cannot be read).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ptt/image_file.h"
#include "ptt/parser_fixture.h"

namespace tarnoset {
namespace {

using test::ConfigSection;
using test::ParserTest;
using test::PartitionKeys;
using test::PttSection;

TEST_F(ParserTest, AFifoIsNeitherAnImageNorTheBootImage) {
  ASSERT_EQ(mkfifo(dir_.File("fifo.bin").c_str(), 0644), 0);
  EXPECT_EQ(Parse(ConfigSection("1") + PttSection("partition#01", PartitionKeys("1", "N", "fifo.bin", "10", "0"))),
            kPttPartitionFailed);
  EXPECT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(Parse(ConfigSection("0", "fifo.bin")), kPttBootNandOpenFailed);
}

TEST_F(ParserTest, AFifoTableFileIsNotRead) {
  ASSERT_EQ(mkfifo(dir_.File("fifo.ptt").c_str(), 0644), 0);
  EXPECT_EQ(parser_.LoadPartitionTable(dir_.File("fifo.ptt")), kPttCountMissing);
}

TEST_F(ParserTest, ProtectedImageThatCannotBeReadForItsDigest) {
  // /proc/self/mem opens as a regular file of length 0, but reading it at
  // offset 0 fails: the image opens for its length, not for its digest.
  const std::string mem = "../../../../../../../../../../../../proc/self/mem";
  uint32_t length = 1;
  if (!MeasureImageFile(dir_.path() + mem, length) || length != 0) GTEST_SKIP() << "no /proc/self/mem";
  const int32_t result =
      Parse(ConfigSection("1") +
            PttSection("partition#01", PartitionKeys("1", "P", mem, "0x100", "0", {{"partition_protected", "1"}})));
  EXPECT_EQ(result, kPttPartitionFailed);
  EXPECT_EQ(parser_.PartitionErrorText(), "GET Partition parameter01 error, #1100!");
  ASSERT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(sink_.shown[0].text, "Open file fail");
  EXPECT_EQ(sink_.shown[0].caption, "Error");
  EXPECT_EQ(sink_.shown[0].icon, MessageIcon::kError);
  EXPECT_EQ(Entry(0).digest, (std::array<uint8_t, 20>{}));
}

}  // namespace
}  // namespace tarnoset
