// The file calls below the read-back, the logs and the settings, on real
// files in a temporary folder.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "support/temp_dir.h"

namespace tarnoset::platform {
namespace {

using test::TempDir;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Files, ATemporaryFileIsNewNamedAfterItsPrefixAndHeldUntilClosed) {
  TempDir dir;
  const std::string prefix = dir.File("parti_01_kernel.tarnoset-");
  FileWriter a;
  FileWriter b;
  ASSERT_TRUE(a.CreateTemporary(prefix));
  ASSERT_TRUE(b.CreateTemporary(prefix));
  EXPECT_NE(a.Path(), b.Path());
  for (const FileWriter* w : {&a, &b}) {
    ASSERT_EQ(w->Path().size(), prefix.size() + 6);
    EXPECT_EQ(w->Path().substr(0, prefix.size()), prefix);
    const std::string suffix = w->Path().substr(prefix.size());
    EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << suffix;
  }
  const std::string name = a.Path().substr(dir.path().size());
  ASSERT_TRUE(a.Write(Bytes("abc").data(), 3));
  ASSERT_TRUE(a.Sync());
  // A clean-up of a killed run's leftovers must leave a live writer's file.
  EXPECT_FALSE(RemoveIfUnheld(dir.path(), name));
  EXPECT_TRUE(dir.Exists(name));
  ASSERT_TRUE(a.Close());
  EXPECT_EQ(dir.Read(name), "abc");
  EXPECT_TRUE(RemoveIfUnheld(dir.path(), name));
  EXPECT_FALSE(dir.Exists(name));
  // A folder is not removed as a file.
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(RemoveIfUnheld(dir.path(), "folder"));
  EXPECT_FALSE(RemoveIfUnheld(dir.path(), "missing"));
}

TEST(Files, CreateOrEmptyStartsAnExistingFileAfresh) {
  TempDir dir;
  dir.Write("dl_log.txt", "the last run's long log");
  FileWriter log;
  ASSERT_TRUE(log.CreateOrEmpty(dir.File("dl_log.txt")));
  ASSERT_TRUE(log.Write(Bytes("new").data(), 3));
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(dir.Read("dl_log.txt"), "new");
  // A folder in its place is refused.
  std::filesystem::create_directory(dir.File("taken"));
  FileWriter refused;
  EXPECT_FALSE(refused.CreateOrEmpty(dir.File("taken")));
  EXPECT_FALSE(refused.IsOpen());
}

TEST(Files, ReaderTakesRegularFilesOnly) {
  TempDir dir;
  dir.Write("image.bin", "0123456789");
  FileReader file;
  ASSERT_TRUE(file.Open(dir.File("image.bin")));
  EXPECT_EQ(file.Size(), 10u);
  uint8_t head[4] = {};
  ASSERT_TRUE(file.ReadExactly(head, 4));
  EXPECT_EQ(std::string(head, head + 4), "0123");
  uint8_t rest[16] = {};
  EXPECT_EQ(file.Read(rest, sizeof rest), 6);
  EXPECT_EQ(file.Read(rest, sizeof rest), 0);
  // Past the end is a short read.
  EXPECT_FALSE(file.ReadExactly(rest, 1));
  file.Close();
  EXPECT_FALSE(file.IsOpen());

  EXPECT_FALSE(file.Open(dir.File("missing.bin")));
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(file.Open(dir.File("folder")));
  EXPECT_FALSE(file.IsOpen());
}

TEST(Files, KindSizeRenameRemoveAndList) {
  TempDir dir;
  dir.Write("a", "12345");
  dir.Write("b", "old");
  std::filesystem::create_directory(dir.File("sub"));
  struct Case {
    const char* name;
    FileKind kind;
  };
  for (const Case& c : {Case{"a", FileKind::kRegular}, Case{"sub", FileKind::kOther}, Case{"none", FileKind::kMissing}})
    EXPECT_EQ(KindOf(dir.File(c.name)), c.kind) << c.name;
  uint64_t size = 0;
  ASSERT_TRUE(SizeOf(dir.File("a"), size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(SizeOf(dir.File("sub"), size));
  EXPECT_FALSE(SizeOf(dir.File("none"), size));

  std::vector<std::string> names = FolderEntries(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_TRUE(FolderEntries(dir.File("none")).empty());

  // The new name replaces an existing file.
  ASSERT_TRUE(RenameFile(dir.File("a"), dir.File("b")));
  EXPECT_EQ(dir.Read("b"), "12345");
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_FALSE(RenameFile(dir.File("a"), dir.File("c")));
  EXPECT_TRUE(RemoveFile(dir.File("b")));
  EXPECT_FALSE(RemoveFile(dir.File("b")));
}

}  // namespace
}  // namespace tarnoset::platform
