/*
 * Checks the file helpers on real files in temporary folders, and how the program's own folder is
 * found. Failures that depend on access rights are provoked inside RunUnprivileged, because root
 * would pass the permission checks. Those lambdas hand back a text that says what went wrong,
 * empty when all is well, and the test compares it once the folder's rights are changed back.
 */
#include "common/files.h"
#include "common/program_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace tarnoset {
namespace {

TEST(Files, TextModeStoresEachLineFeedAsCrLf) {
  // Each LF grows by one byte, so these 4 bytes become 6.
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

// A failed replacement must leave three things true: the caller gets an error text, the old
// content is still there, and the folder holds no extra entry.
TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
  test::TempDir dir;
  dir.Write("s.ini", "old");
  test::OpenForOthers(dir.path(), true);
  const std::string failure = test::RunUnprivileged([&]() -> std::string {
    std::string error;
    if (WriteFileAtomically(dir.File("s.ini"), "new", &error)) return "write into a read-only folder succeeded";
    if (error.empty()) return "no error text";
    return "";
  });
  test::OpenForOthers(dir.path(), false);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(dir.Read("s.ini"), "old");
  // Counts every entry in the folder, so a leftover under whatever name would make it 2.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(Files, WriteIntoMissingFolderFails) {
  std::string error;
  // Not even root can create a folder or file under /proc, so this needs no change of user.
  EXPECT_FALSE(WriteFileAtomically("/proc/nonexistent-folder/x.ini", "new", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Files, ReadWholeFileHonoursTheLimit) {
  test::TempDir dir;
  dir.Write("f", std::string(100, 'a'));
  std::string out;
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_TRUE(ReadWholeFile(dir.File("f"), out, nullptr, 100));
  EXPECT_EQ(out.size(), 100u);
  std::string error;
  EXPECT_FALSE(ReadWholeFile(dir.File("f"), out, &error, 99));
  EXPECT_FALSE(ReadWholeFile(dir.File("missing"), out, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

// What is not there is no failure of the look; a folder on the way that
// the user may not enter is, and says so.
TEST(Files, IsRegularFileTellsAbsentFromUnreachable) {
  test::TempDir dir;
  dir.Write("file", "x");
  std::filesystem::create_directories(dir.File("folder"));
  std::filesystem::create_directories(dir.File("locked"));
  dir.Write("locked/file", "x");
  struct Case {
    std::string path;
    bool file;
  };
  // The last path goes through a regular file as if it were a folder. That counts as absent, not
  // as unreachable.
  for (const Case& c : {Case{dir.File("file"), true}, Case{dir.File("absent"), false}, Case{dir.File("folder"), false},
                        Case{dir.File("file/below"), false}}) {
    // Starts with text in it to show that the call clears the reason even when it returns false.
    std::string unreachable = "stale";
    EXPECT_EQ(IsRegularFile(c.path, unreachable), c.file) << c.path;
    EXPECT_EQ(unreachable, "") << c.path;
  }
  test::OpenForOthers(dir.path(), false);
  // Without search permission on the folder, the look at the file inside fails with EACCES, so the
  // answer is unknown rather than "absent".
  std::filesystem::permissions(dir.File("locked"), std::filesystem::perms::none);
  const std::string failure = test::RunUnprivileged([&]() -> std::string {
    std::string unreachable;
    if (IsRegularFile(dir.File("locked/file"), unreachable)) return "a file behind a locked folder was seen";
    return unreachable == std::strerror(EACCES) ? "" : "the reason was \"" + unreachable + "\"";
  });
  std::filesystem::permissions(dir.File("locked"), std::filesystem::perms::owner_all);
  EXPECT_EQ(failure, "");
}

// The folder setting and the environment belong to the whole process, so the steps build on each
// other: the override is tried first, then TARNOSET_HOME, then the fallback with neither. A slash
// is added to the end, so file names can be appended directly.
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
  // This is the name of the running test executable, so renaming that build target breaks the
  // check.
  EXPECT_EQ(ProgramBaseName(), "common_tests");
}

}  // namespace
}  // namespace tarnoset
