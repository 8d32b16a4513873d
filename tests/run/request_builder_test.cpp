#include "run/request_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/small_table.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

class Messages final : public MessageSink {
 public:
  void Show(const std::string& text, const std::string&, MessageIcon) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

TEST(RequestBuilderTest, ReadBackGoesIntoTheProgramFoldersUploadFolderByRange) {
  test::TempDir home;
  struct Case {
    int32_t range;
    std::string handset;
    std::string file;
  };
  const Case cases[] = {
      {0, "", "upload_nand/upload.ptt"},
      {1, "", "upload_nand/upload_eerom.bin"},
      {2, "", "upload_nand/upload_range.bin"},
      {7, "", "upload_nand/upload_range.bin"},
      {1, "pts-3/", "upload_nand/pts-3/upload_eerom.bin"},
  };
  for (const Case& c : cases) {
    RunRequest request;
    request.mode = WorkMode::ReadCode;
    request.programFolder = home.path();
    request.rangeIndex = c.range;
    FolderProblem problem;
    ASSERT_TRUE(PrepareReadBack(request, c.handset, &problem)) << problem.folder << ": " << problem.reason;
    EXPECT_EQ(request.outputPath, home.File(c.file)) << c.range;
    EXPECT_EQ(request.dataFolder, home.File("upload_nand/" + c.handset)) << c.range;
    EXPECT_TRUE(std::filesystem::is_directory(request.dataFolder)) << c.range;
  }
}

// A program folder under a user's folder with Chinese letters in its name,
// as %LOCALAPPDATA% is on a Chinese Windows.
TEST(RequestBuilderTest, ReadBackFolderUnderAChineseNamedProgramFolderIsThatFolder) {
  test::TempDir home;
  RunRequest request;
  request.programFolder = home.File("张三/");
  FolderProblem problem;
  ASSERT_TRUE(PrepareReadBack(request, "", &problem)) << problem.folder << ": " << problem.reason;
  EXPECT_EQ(request.dataFolder, home.File("张三/upload_nand/"));
  home.Write("张三/upload_nand/boot_nand.bin", "x");
  EXPECT_EQ(test::ReadFile(request.dataFolder + "boot_nand.bin"), "x");
}

TEST(RequestBuilderTest, AFileWhereAFolderBelongsIsAProblemAndLeavesTheRequestAsItWas) {
  test::TempDir home;
  home.Write("upload_nand", "a file where the folder belongs");
  RunRequest request;
  request.programFolder = home.path();
  request.outputPath = "before";
  FolderProblem problem;
  EXPECT_FALSE(PrepareReadBack(request, "", &problem));
  EXPECT_EQ(problem.folder, home.File("upload_nand/"));
  EXPECT_EQ(request.outputPath, "before");
  EXPECT_EQ(request.dataFolder, "");
  EXPECT_FALSE(PrepareVerifyFolder(request, "", &problem));
  EXPECT_EQ(problem.folder, home.File("upload_nand/verify/"));
  EXPECT_FALSE(problem.reason.empty());
  EXPECT_EQ(home.Read("upload_nand"), "a file where the folder belongs");
}

TEST(RequestBuilderTest, EachOfSeveralHandsetsGetsItsOwnLogAndManagerBlockFile) {
  test::TempDir home;
  RunRequest request;
  request.programFolder = home.path();
  FolderProblem problem;
  ASSERT_TRUE(PrepareHandsetDebugFiles(request, "ttyUSB1", &problem)) << problem.reason;
  EXPECT_EQ(request.logPath, home.File("dl_log_ttyUSB1.txt"));
  EXPECT_EQ(request.badBlockMapPath, home.File("upload_nand/ttyUSB1/bbm_rcb.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(home.File("upload_nand/ttyUSB1")));
  ASSERT_TRUE(PrepareVerifyFolder(request, "ttyUSB1/", &problem));
  EXPECT_EQ(request.verifyFolder, home.File("upload_nand/verify/ttyUSB1/"));
}

TEST(RequestBuilderTest, AnUpgradeTableIsCheckedInOrderAndBecomesTheRequestsTable) {
  test::TempDir dir;
  const std::string goodTable = test::WriteSmallTable(dir);
  dir.Write("broken.ptt", "[partition_table_config_start]\r\nnumber_of_partition=1\r\n");
  struct Case {
    std::string path;
    TableLoad load;
  };
  const Case cases[] = {
      {"", TableLoad::kNoPath},
      {dir.File("none.ptt"), TableLoad::kCannotOpen},
      {dir.path(), TableLoad::kCannotOpen},
      {dir.File("broken.ptt"), TableLoad::kParseFailed},
      {goodTable, TableLoad::kOk},
  };
  for (const Case& c : cases) {
    RunRequest request;
    request.outputPath = "before";
    PartitionTable table;
    Messages messages;
    TableProblem problem;
    EXPECT_EQ(LoadUpgradeTable(request, c.path, table, messages, &problem), c.load) << c.path;
    if (c.load != TableLoad::kOk) {
      EXPECT_EQ(request.outputPath, "before") << c.path;
      EXPECT_EQ(request.table.count, 0) << c.path;
      continue;
    }
    EXPECT_EQ(request.outputPath, c.path);
    EXPECT_EQ(request.dataFolder, dir.File("fw/"));
    EXPECT_EQ(request.table.count, 1);
    EXPECT_EQ(request.table.bootNandFileName, "boot.bin");
  }
}

}  // namespace
}  // namespace tarnoset
