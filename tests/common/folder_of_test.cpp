#include <gtest/gtest.h>

#include "common/files.h"

namespace tarnoset {
namespace {

// The folder of a file's path, as the partition table's image files and the
// read-back's output are found from it.
TEST(FolderOf, EndsAfterTheLastSeparatorOfThisSystemsPaths) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/tmp/fw/demo.ptt", "/tmp/fw/"},
      {"fw/demo.ptt", "fw/"},
      {"/demo.ptt", "/"},
      {"demo.ptt", ""},
      {"fw/", "fw/"},
#ifdef _WIN32
      // Windows takes both separators, and its own paths carry '\'.
      {"Z:\\work\\fw\\demo.ptt", "Z:\\work\\fw\\"},
      {"C:\\fw/sub\\demo.ptt", "C:\\fw/sub\\"},
      {"C:/fw\\sub/demo.ptt", "C:/fw\\sub/"},
#else
      // A backslash is part of a Linux file name.
      {"fw\\demo.ptt", ""},
      {"/tmp/a\\b/demo.ptt", "/tmp/a\\b/"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

}  // namespace
}  // namespace tarnoset
