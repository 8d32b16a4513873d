#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_cli.h"
#include "common/gbk.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

using nlohmann::json;
using test::RunCli;
using test::TempDir;

// The literals in this source are UTF-8 while the table on disk is GBK, so text with a Chinese
// name has to pass through here before it is written.
std::string Gbk(const std::string& utf8) {
  std::string out;
  Utf8ToGbk(utf8, out);
  return out;
}

// Two partitions, the first protected, the second named in Chinese.
class PttCommandsTest : public ::testing::Test {
 protected:
  PttCommandsTest() {
    // The file lengths feed the expected totals: 0x800 + 3 + 0x1234 = 0x1A37, the total files size
    // that show prints. Changing one file means changing that sum too.
    dir_.Write("boot.bin", std::string(0x800, '\x42'));
    // The SHA-1 of "abc" is a well-known test value, which the dump test compares with the digest
    // field.
    dir_.Write("abc.bin", "abc");
    dir_.Write("data.bin", std::string(0x1234, '\0'));
    dir_.Write("fw.ptt",
               Gbk("[partition_table_config_start]\r\nnumber_of_partition=2\r\nBootNand=boot.bin\r\n"
                   "[partition#01]\r\npartition_id=0x5\r\npartition_name=MAINCODE1\r\npartition_path=abc.bin\r\n"
                   "partition_size=0x20000\r\npartition_offset=0x20000\r\npartition_protected=1\r\n"
                   "partition_load=1\r\n"
                   "[partition#02]\r\npartition_id=72\r\npartition_name=数据\r\npartition_path=data.bin\r\n"
                   "partition_size=0x40000\r\npartition_offset=0x40000\r\npartition_protected=0\r\n"
                   "partition_shadow=1\r\npartition_shadow_address=0x30000000\r\n"));
  }
  TempDir dir_;
};

// The table holds values that must not come back as written: the nine letters of MAINCODE1 are cut
// to the eight bytes of the name field, and the id 72, written without 0x, is still read as
// hexadecimal and shown as 0x72.
TEST_F(PttCommandsTest, ShowPrintsTheTableText) {
  const auto run = RunCli({"ptt", "show", dir_.File("fw.ptt")}, dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "Total partition number = 2.\r\n\r\n"
            "Boot NAND file name = boot.bin.\r\n"
            "Boot NAND file size = 0x00000800.\r\n"
            "Total files size    = 0x00001A37.\r\n"
            "\r\nPartition#01\r\nid                 = 0x05\r\nname               = MAINCODE\r\n"
            "file               = abc.bin\r\noffset             = 0x00020000\r\nsize               = 0x00020000\r\n"
            "content size       = 0x00000003\r\n"
            "\r\nPartition#02\r\nid                 = 0x72\r\nname               = 数据\r\n"
            "file               = data.bin\r\noffset             = 0x00040000\r\nsize               = 0x00040000\r\n"
            "content size       = 0x00001234\r\n");
}

TEST_F(PttCommandsTest, DumpPrintsAllSixteenRecords) {
  // A relative path is taken from the current folder.
  const auto run = RunCli({"ptt", "dump", "fw.ptt"}, dir_.path());
  // Stops here on failure, because json::parse throws on output that is not JSON and would hide
  // the program's own error text.
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["result"], 0);
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["boot_nand_file"], "boot.bin");
  EXPECT_EQ(j["boot_nand_size"], 0x800);
  EXPECT_EQ(j["data_folder"], dir_.path());
  EXPECT_EQ(j["messages"], json::array());
  ASSERT_EQ(j["entries"].size(), 16u);

  const json& p1 = j["entries"][0];
  EXPECT_EQ(p1["index"], 0);
  EXPECT_EQ(p1["id"], 5);
  EXPECT_EQ(p1["size"], 0x20000);
  EXPECT_EQ(p1["content_size"], 3);
  EXPECT_EQ(p1["offset"], 0x20000);
  // Free space is the partition size less the content: 0x20000 - 3 = 0x1FFFD.
  EXPECT_EQ(p1["free_space"], 0x20000 - 3);
  // The table says partition_protected=1, but the record holds 3.
  EXPECT_EQ(p1["protected"], 3);
  EXPECT_EQ(p1["flags"], 3);
  EXPECT_EQ(p1["load"], 1);
  // Names are dumped as the hex of their eight raw bytes, so a name that is not valid UTF-8 can
  // still be carried in JSON.
  EXPECT_EQ(p1["name"], "4d41494e434f4445");
  EXPECT_EQ(p1["digest"], "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(p1["file"], "abc.bin");

  const json& p2 = j["entries"][1];
  EXPECT_EQ(p2["index"], 1);
  EXPECT_EQ(p2["id"], 0x72);
  // The table only switches the shadow on with 1; the record carries 0x1234, the length of
  // data.bin.
  EXPECT_EQ(p2["shadow"], 0x1234);
  EXPECT_EQ(p2["shadow_address"], 0x30000000);
  EXPECT_EQ(p2["execute_address"], 0);
  // Two GBK characters take four bytes, CA FD and BE DD, and zeros fill the rest of the eight.
  EXPECT_EQ(p2["name"], "cafdbedd00000000");
  // The digest stays zero for this unprotected partition although its file has content: 20 bytes,
  // hence 40 hex digits.
  EXPECT_EQ(p2["digest"], std::string(40, '0'));

  // The end mark: all 0xFF but the offset; then untouched records.
  const json& mark = j["entries"][2];
  EXPECT_EQ(mark["offset"], 0);
  // The unsigned literal matters: the dump has to print 4294967295, and a field printed as -1
  // would not match.
  EXPECT_EQ(mark["index"], 0xFFFFFFFFu);
  EXPECT_EQ(mark["flags"], 0xFFFFFFFFu);
  EXPECT_EQ(mark["name"], "ffffffffffffffff");
  EXPECT_EQ(mark["digest"], std::string(40, 'f'));
  EXPECT_EQ(mark["file"], "");
  // Starts at 3 because records 0 and 1 are the partitions and 2 is the end mark. Here the offset
  // is 0xFFFFFFFF as well, which tells an untouched record from the mark.
  for (size_t i = 3; i < 16; ++i) {
    EXPECT_EQ(j["entries"][i]["offset"], 0xFFFFFFFFu);
    EXPECT_EQ(j["entries"][i]["execute_address"], 0xFFFFFFFFu);
  }
}

TEST_F(PttCommandsTest, FailedParsesExitWithOneAndReportTheMessages) {
  dir_.Write("bad.ptt",
             "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
             "[partition#01]\r\npartition_id=1\r\npartition_name=X\r\npartition_path=missing.bin\r\n"
             "partition_size=10\r\npartition_offset=0\r\npartition_protected=0\r\n");
  const std::string opened = "不能打开文件: " + dir_.File("missing.bin");

  const auto show = RunCli({"--lang", "zh", "ptt", "show", dir_.File("bad.ptt")}, dir_.path());
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_NE(show.err.find("ERROR: " + opened), std::string::npos) << show.err;
  const auto english = RunCli({"--lang", "en", "ptt", "show", dir_.File("bad.ptt")}, dir_.path());
  EXPECT_NE(english.err.find("ERROR: cannot open the file: " + dir_.File("missing.bin")), std::string::npos)
      << english.err;
  EXPECT_NE(show.err.find("GET Partition parameter01 error, #1009!"), std::string::npos) << show.err;
  EXPECT_NE(show.err.find("result 3"), std::string::npos) << show.err;

  const auto dump = RunCli({"ptt", "dump", dir_.File("bad.ptt")}, dir_.path());
  EXPECT_EQ(dump.status, 1);
  const json j = json::parse(dump.out);
  EXPECT_EQ(j["result"], 3);
  EXPECT_EQ(j["messages"], json::array({opened}));
  EXPECT_EQ(j["entries"][0]["file"], "missing.bin");
  EXPECT_EQ(j["entries"][0]["content_size"], 0);

  const auto absent = RunCli({"ptt", "dump", dir_.File("absent.ptt")}, dir_.path());
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(json::parse(absent.out)["result"], 1);
  const auto absentShow = RunCli({"ptt", "show", "absent.ptt"}, dir_.path());
  EXPECT_EQ(absentShow.status, 1);
  EXPECT_NE(absentShow.err.find("absent.ptt"), std::string::npos) << absentShow.err;
}

TEST_F(PttCommandsTest, JsonShowAndGlobalOptions) {
  const auto run = RunCli({"--json", "--home", dir_.path(), "ptt", "show", "fw.ptt"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["result"], 0);
  // The 31 characters are the first line of 27 plus two CR LF pairs, so the line ends must survive
  // the JSON string.
  EXPECT_EQ(j["text"].get<std::string>().substr(0, 31), "Total partition number = 2.\r\n\r\n");
  // Global options may also follow the command.
  EXPECT_EQ(RunCli({"ptt", "show", "fw.ptt", "--json"}, dir_.path()).status, 0);
}

TEST_F(PttCommandsTest, BadUsageExitsWithTwo) {
  // In order: no arguments, no subcommand, no file, one file too many, an unknown subcommand and
  // an unknown option. The named files do not exist either, yet the status must be 2 and not 1.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"ptt"},
                                                       {"ptt", "show"},
                                                       {"ptt", "show", "a.ptt", "b.ptt"},
                                                       {"ptt", "list"},
                                                       {"--nosuch", "ptt", "dump", "x"}};
  for (const auto& args : cases) {
    const auto run = RunCli(args, dir_.path());
    // back() is undefined on an empty vector, and the first case has no arguments.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args.back());
    EXPECT_NE(run.err, "");
  }
  EXPECT_EQ(RunCli({"--help"}, dir_.path()).status, 0);
}

TEST(PttSample, TheBundledSampleParses) {
  // An empty current folder shows that the files named by the sample are not looked up there.
  TempDir cwd;
  const auto run = RunCli({"ptt", "dump", test::SourcePath("samples/demo.ptt")}, cwd.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["boot_nand_size"], 0x4000);
  EXPECT_EQ(j["entries"][0]["flags"], 0xF);
  EXPECT_EQ(j["entries"][1]["name"], "d7cad4b400000000");  // GBK "资源"
  // With three partitions the end mark moves to record 3, and its offset is 0.
  EXPECT_EQ(j["entries"][3]["offset"], 0);
}

}  // namespace
}  // namespace tarnoset
