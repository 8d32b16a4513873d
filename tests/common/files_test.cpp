#include "common/files.h"
#include "common/program_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>

#include "support/temp_dir.h"

namespace tarnoset {
namespace {

TEST(Files, TextModeStoresEachLineFeedAsCrLf) {
  EXPECT_EQ(ToTextMode("a\nb\n"), "a\r\nb\r\n");
  // A CR already before the LF gets a second one, as the C library's text mode does.
  EXPECT_EQ(ToTextMode("a\r\n"), "a\r\r\n");
  EXPECT_EQ(ToTextMode(""), "");
}

TEST(Files, AtomicWriteReplacesTheFile) {
  test::TempDir dir;
  dir.Write("s.ini", "old");
  ASSERT_TRUE(WriteFileAtomically(dir.File("s.ini"), "new"));
  EXPECT_EQ(dir.Read("s.ini"), "new");
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir dir;
  dir.Write("s.ini", "old");
  chmod(dir.path().c_str(), 0555);
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(dir.File("s.ini"), "new", &error));
  chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir.Read("s.ini"), "old");
}

TEST(Files, WriteIntoMissingFolderFails) {
  std::string error;
  EXPECT_FALSE(WriteFileAtomically("/proc/nonexistent-folder/x.ini", "new", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Files, ReadWholeFileHonoursTheLimit) {
  test::TempDir dir;
  dir.Write("f", std::string(100, 'a'));
  std::string out;
  EXPECT_TRUE(ReadWholeFile(dir.File("f"), out, nullptr, 100));
  EXPECT_EQ(out.size(), 100u);
  std::string error;
  EXPECT_FALSE(ReadWholeFile(dir.File("f"), out, &error, 99));
  EXPECT_FALSE(ReadWholeFile(dir.File("missing"), out, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(ProgramFolder, OverrideAndEnvironment) {
  SetProgramFolder("/some/where");
  EXPECT_EQ(ProgramFolder(), "/some/where/");
  SetProgramFolder("");
  setenv("TARNOSET_HOME", "/env/home", 1);
  EXPECT_EQ(ProgramFolder(), "/env/home/");
  unsetenv("TARNOSET_HOME");
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(ProgramBaseName(), "common_tests");
}

}  // namespace
}  // namespace tarnoset
