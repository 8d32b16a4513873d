// The start-up guard on real lock files.

#include "ui/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Points XDG_RUNTIME_DIR at a temporary folder, so the lock files of a test cannot meet those of a
// program running on the same machine. The old value is put back at the end; a variable that was
// unset or empty before ends up unset.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~SingleInstanceTest() override {
    if (saved_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
  }
  TempDir dir_;
  std::string saved_;
};

TEST_F(SingleInstanceTest, LockFilesAreNamedAfterTheMutexes) {
  EXPECT_EQ(LockFilePath(kInstanceMutexName),
            dir_.path() + "0xdba3ce0d-0x850e-0x41fa-0xbd-0xe1-0xc3-0xf1-0xe3-0x36-0xb9-0xc0.lock");
  EXPECT_NE(LockFilePath(kInstanceMutexName), LockFilePath(kMultiPortMutexName));
  unsetenv("XDG_RUNTIME_DIR");
  // Without the variable the lock goes to /tmp, and the space in the name becomes a dash. rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(LockFilePath("a b").rfind("/tmp/a-b.lock", 0), 0u);
}

TEST_F(SingleInstanceTest, SecondInstanceIsRefusedUntilTheFirstEnds) {
  NamedMutex first;
  EXPECT_EQ(CheckSingleInstance(first), "");
  EXPECT_TRUE(first.Held());
  {
    NamedMutex second;
    EXPECT_EQ(CheckSingleInstance(second), "程序正在运行！");
    EXPECT_FALSE(second.Held());
  }
  // The refused start did not take the lock from the first.
  NamedMutex third;
  // By now second has been destroyed, so this refusal shows that neither its failed attempt nor
  // its destructor released the lock of first.
  EXPECT_EQ(CheckSingleInstance(third), "程序正在运行！");
  first.Close();
  NamedMutex fourth;
  EXPECT_EQ(CheckSingleInstance(fourth), "");
}

TEST_F(SingleInstanceTest, MultiPortProgramIsRefusedAndItsMutexNotKept) {
  NamedMutex other;
  // Starts as true so that the check below proves Create wrote to it.
  bool existed = true;
  ASSERT_TRUE(other.Create(kMultiPortMutexName, &existed));
  EXPECT_FALSE(existed);
  {
    NamedMutex instance;
    EXPECT_EQ(CheckSingleInstance(instance), "多口下载程序正在运行！");
  }
  other.Close();
  NamedMutex instance;
  EXPECT_EQ(CheckSingleInstance(instance), "");
  // Only a test for the other program: its lock is free again at once.
  NamedMutex again;
  // instance is still alive here, so the lock was released by the check itself and not by a
  // destructor.
  ASSERT_TRUE(again.Create(kMultiPortMutexName, &existed));
  EXPECT_FALSE(existed);
}

TEST_F(SingleInstanceTest, PlantedLinkIsNotFollowed) {
  const std::string target = dir_.File("victim");
  dir_.Write("victim", "keep");
  // The link sits where the lock file belongs. Create must fail with an error text, and the
  // unchanged content of the target shows that nothing was written through the link.
  std::filesystem::create_symlink(target, LockFilePath(kInstanceMutexName));
  NamedMutex instance;
  std::string error;
  bool existed = false;
  EXPECT_FALSE(instance.Create(kInstanceMutexName, &existed, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir_.Read("victim"), "keep");
}

}  // namespace
}  // namespace tarnoset::test
