// Names are UTF-8 inside the program; a folder or file with Chinese letters
// in its name (a user's folder on a Chinese Windows, a partition name from a
// table) must be the same file for every helper that looks at it.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

TEST(Utf8Paths, AFileWithChineseLettersInItsNameIsFoundAsWhatItIs) {
  test::TempDir dir;
  const std::string name = "parti_03_配置.bin";
  dir.Write(name, "x");
  std::string unreachable;
  EXPECT_TRUE(IsRegularFile(dir.File(name), unreachable)) << unreachable;
  EXPECT_FALSE(IsRegularFile(dir.File("parti_03_配置.other"), unreachable));
  EXPECT_EQ(unreachable, "");
}

}  // namespace
}  // namespace tarnoset
