// Chip identification and the chip parameter file, on both links.

#include "flash/chip_identification.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "link/fake_link.h"
#include "support/recording_view.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// The body must end its last line with CR LF, since sections are joined by plain concatenation and
// the next "[" has to start a line.
std::string Section(const std::string& name, const std::string& body) { return "[" + name + "]\r\n" + body; }

// BLOCK_SIZE is given in KB and becomes bytes on loading (128 gives 131072), while PAGE_SIZE and
// SPARE_SIZE are bytes already.
const std::string kLargePage =
    "BLOCK_NUM=1024\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n";

class IdentifyChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetProgramFolder(home_.path());
    engine_.BindView(&view_);
  }

  void File(const std::string& text) { home_.Write("FlashChip.ini", text); }

  // Queues exactly one answer on a fresh link, so nothing left over from an earlier call can be
  // read. The results land in chip_ and id_, which keep their values between calls.
  int32_t Identify(LinkKind kind, std::array<uint8_t, 4> id, uint32_t status = 0, uint16_t magic = FrameMagic) {
    FakeLink link(kind);
    ResponseFrame r = Response(status, kNoCrc, magic);
    // The upper bits are filled on purpose: an implementation that used the whole word would get
    // 0xABCDEC instead of 0xEC and find no section.
    for (size_t i = 0; i < 4; ++i) r.words[i] = 0xABCD00u | id[i];  // only the low byte counts
    link.Answer(r);
    return IdentifyChip(link, engine_, chip_, &id_);
  }

  TempDir home_;
  // Declared before the engine that holds a pointer to it, and therefore destroyed after it.
  RecordingView view_;
  EngineCore engine_{LinkKind::kSerial};
  FlashChipInfo chip_;
  ChipId id_{};
};

// The section name is built from the first two ID bytes alone; the other two show up only in the
// displayed text. The VERSION section in front must not disturb the search.
TEST_F(IdentifyChipTest, KnownChipFillsTheGrid) {
  File(Section("VERSION", "DATE=2007-09-19\r\n") + Section("EC,A1", kLargePage));
  ASSERT_EQ(Identify(LinkKind::kSerial, {0xEC, 0xA1, 0x00, 0x15}), 0);
  EXPECT_EQ(chip_, (FlashChipInfo{1024, 131072, 2048, 64, 2, 1}));
  EXPECT_EQ(id_, (ChipId{0xEC, 0xA1, 0x00, 0x15}));
  const ViewState s = view_.State();
  EXPECT_EQ(s.shownChip, " EC, A1, 00, 15");
  // One heading row and 1024 block rows. Block 3 is therefore in row 4 with address 3 * 0x20000 =
  // 0x00060000, and the last block, 1023, is in row 1024.
  EXPECT_EQ(s.gridRows, 1025);
  EXPECT_EQ(s.gridColumns, 3);
  EXPECT_EQ(s.CellText(0, 2), "STATUS");
  EXPECT_EQ(s.CellText(4, 0), "3");
  EXPECT_EQ(s.CellText(4, 1), "0x00060000");
  EXPECT_EQ(s.CellText(1024, 1), "0x07FE0000");
  EXPECT_EQ(s.columnWidths.at(1), 1480);
  // The whole fill asks for a single redraw, not one for each cell.
  EXPECT_EQ(s.gridInvalidations, 1);
}

// The last two bytes are left out when the third repeats the first. The third case shows that the
// fourth byte has no say: EC, 76, EC, 3F is still shown as two bytes.
TEST_F(IdentifyChipTest, IdTextHasTwoOrFourBytes) {
  struct Case {
    ChipId id;
    const char* text;
  };
  for (const Case& c : {Case{{0xEC, 0x76, 0xEC, 0x76}, " EC, 76"}, Case{{0xEC, 0x76, 0x5A, 0x3F}, " EC, 76, 5A, 3F"},
                        Case{{0xEC, 0x76, 0xEC, 0x3F}, " EC, 76"}}) {
    EXPECT_EQ(ChipIdText(c.id), c.text);
  }
}

// The result tells how far the lookup got: 19999 without a file, 20006 without the section, 20001
// when a value is missing, -2002 when all values were read but the geometry is unusable. A null
// status stands for success, where no status text may appear.
TEST_F(IdentifyChipTest, LookupFailuresAndGeometryChecks) {
  struct Case {
    std::string name;
    std::string file;  // "" : no file at all
    int32_t result;
    const char* status;
  };
  // Supplies only the block count. BLOCK_NUM missing from the wanted section is taken from this
  // later one, whereas a missing PAGE_SIZE is not picked up in the same way and ends with 20001.
  const std::string other = Section("20,35", "BLOCK_NUM=2048\r\n");
  // The geometry cases sit on the limits. 4194304 KB is 2^32 bytes, which no longer fits 32 bits.
  // 74 blocks are no more than the reserved tail takes by itself, and 16384 is the number of
  // blocks that the 2048-byte bad block table covers, so 16385 is refused.
  const std::vector<Case> cases = {
      {"no file", "", 19999, "未知芯片类型！"},
      {"no section", Section("20,A1", kLargePage), 20006, "未知芯片类型！"},
      {"lower-case section", Section("ec,a1", kLargePage), 20006, "未知芯片类型！"},
      {"no spare size",
       Section("EC,A1", "BLOCK_NUM=1024\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       20001, "未知芯片类型！"},
      {"block count from a later section",
       Section("EC,A1", "BLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n") +
           other,
       0, nullptr},
      {"page size only in a later section",
       Section("EC,A1", "BLOCK_NUM=1024\r\nBLOCK_SIZE=128\r\nSPARE_SIZE=64\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n") +
           Section("20,35", "PAGE_SIZE=512\r\n"),
       20001, "未知芯片类型！"},
      {"block of 8 KB",
       Section("EC,A1",
               "BLOCK_NUM=1024\r\nBLOCK_SIZE=8\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"page of 1000",
       Section("EC,A1",
               "BLOCK_NUM=1024\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=1000\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"page of 0",
       Section("EC,A1",
               "BLOCK_NUM=1024\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=0\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"block size 0",
       Section("EC,A1",
               "BLOCK_NUM=1024\r\nBLOCK_SIZE=0\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"huge block size",
       Section("EC,A1",
               "BLOCK_NUM=1024\r\nBLOCK_SIZE=4194304\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"74 blocks",
       Section("EC,A1",
               "BLOCK_NUM=74\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"16385 blocks",
       Section("EC,A1",
               "BLOCK_NUM=16385\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       -2002, "参数定义错误！"},
      {"16384 blocks",
       Section("EC,A1",
               "BLOCK_NUM=16384\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
               "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"),
       0, nullptr},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file. On the first pass there is none, so the call fails, which
    // does not matter.
    std::remove(home_.File("FlashChip.ini").c_str());
    if (!c.file.empty()) File(c.file);
    view_.ClearCalls();
    EXPECT_EQ(Identify(LinkKind::kSerial, {0xEC, 0xA1, 0x00, 0x15}), c.result) << c.name;
    if (c.status != nullptr) {
      EXPECT_EQ(view_.StatusTexts(), std::vector<std::string>{c.status}) << c.name;
    } else {
      EXPECT_TRUE(view_.StatusTexts().empty()) << c.name;
    }
  }
}

// No answer gives -1000; a nonzero status or a wrong header gives -1001. All three show the same
// status text, and on the serial link none of them leaves an error message, unlike on USB.
TEST_F(IdentifyChipTest, AnswerFailuresOnTheSerialLink) {
  File(Section("EC,A1", kLargePage));
  FakeLink silent(LinkKind::kSerial);
  EXPECT_EQ(IdentifyChip(silent, engine_, chip_), -1000);
  EXPECT_EQ(Identify(LinkKind::kSerial, {0xEC, 0xA1, 0, 0}, 1), -1001);
  EXPECT_EQ(Identify(LinkKind::kSerial, {0xEC, 0xA1, 0, 0}, 0, 0x1234), -1001);
  EXPECT_EQ(view_.StatusTexts(),
            (std::vector<std::string>{"读NAND FLash ID错误！", "读NAND FLash ID错误！", "读NAND FLash ID错误！"}));
  EXPECT_EQ(engine_.ErrorMessage(), "");
  view_.ClearCalls();
  // An ID of FF, FF gets its own code instead of the 20006 that a missing section would give, so
  // it is caught apart from the lookup. The ID is shown all the same.
  EXPECT_EQ(Identify(LinkKind::kSerial, {0xFF, 0xFF, 0xFF, 0xFF}), -2000);
  EXPECT_EQ(view_.StatusTexts(), std::vector<std::string>{"芯片类型错误！"});
  EXPECT_EQ(view_.State().shownChip, " FF, FF");
}

TEST_F(IdentifyChipTest, UsbTextsAndLog) {
  File(Section("EC,A1", kLargePage));
  EngineCore usb(LinkKind::kUsb);
  usb.SetProgramFolder(home_.path());
  usb.BindView(&view_);
  usb.SetDebugMode(true);
  ASSERT_EQ(usb.Reporter().OpenLog(), 0);
  FakeLink silent(LinkKind::kUsb);
  EXPECT_EQ(IdentifyChip(silent, usb, chip_), -1000);
  EXPECT_EQ(usb.ErrorMessage(), "\nread usb dlv error, #1");
  EXPECT_EQ(view_.State().shownStatus, "USB device read error");

  FakeLink bad(LinkKind::kUsb);
  bad.Answer(Response(0x15, kNoCrc, 0x1234));
  EXPECT_EQ(IdentifyChip(bad, usb, chip_), -1001);
  EXPECT_EQ(usb.ErrorMessage(), "\nReceive command error, header: 0x1234, res: 0x00000015!");
  EXPECT_EQ(view_.State().shownStatus, "读NAND FLash ID错误！");

  FakeLink good(LinkKind::kUsb);
  ResponseFrame r = Response();
  r.words = {0xEC, 0xA1, 0x00, 0x15};
  good.Answer(r);
  EXPECT_EQ(IdentifyChip(good, usb, chip_), 0);
  usb.Reporter().CloseLog();
  EXPECT_EQ(home_.Read("dl_log.txt"),
            "\r\nread usb dlv error, #1\r\nReceive command error, header: 0x1234, res: 0x00000015!"
            "\r\nFind NAND FLASH, ID: EC, A1, 00, 15\r\n"
            "\r\nNAND FLASH Parameter:\r\n  Total blocks:  1024,\r\n  Block Size:    131072,\r\n"
            "  Page Size:     2048.\r\n");
}

// Runs side by side may each have a program folder of their own: the chip
// file is the one of the run's folder, not one of the process.
TEST_F(IdentifyChipTest, EachRunReadsTheChipFileOfItsOwnProgramFolder) {
  TempDir other;
  File(Section("EC,A1", kLargePage));
  other.Write("FlashChip.ini", Section("EC,A1",
                                       "BLOCK_NUM=2048\r\nBLOCK_SIZE=128\r\nPAGE_SIZE=2048\r\nSPARE_SIZE=64\r\n"
                                       "ERASE_TIME=2\r\nWRITE_TIME=1\r\n"));
  EngineCore second(LinkKind::kSerial);
  second.BindView(&view_);
  second.SetProgramFolder(other.path());
  FakeLink link(LinkKind::kSerial);
  ResponseFrame r = Response();
  r.words = {0xEC, 0xA1, 0x00, 0x15};
  link.Answer(r);
  ASSERT_EQ(IdentifyChip(link, second, chip_), 0);
  EXPECT_EQ(chip_.BlockCount, 2048);
  ASSERT_EQ(Identify(LinkKind::kSerial, {0xEC, 0xA1, 0x00, 0x15}), 0);
  EXPECT_EQ(chip_.BlockCount, 1024);

  EngineCore none(LinkKind::kSerial);
  none.BindView(&view_);
  FakeLink unanswered(LinkKind::kSerial);
  unanswered.Answer(r);
  EXPECT_EQ(IdentifyChip(unanswered, none, chip_), 20000 - 1) << "a run without a folder has no chip file";
}

// Without an answer both links return 15, each with its own text, compared letter by letter. The
// serial link is satisfied by a single byte, USB by a 64-byte answer.
TEST_F(IdentifyChipTest, SetNandParametersMessages) {
  const FlashChipInfo chip{1024, 131072, 2048, 64, 0, 0};
  FakeLink serial(LinkKind::kSerial);
  EXPECT_EQ(SetNandParameters(serial, engine_, chip), 15);
  EXPECT_EQ(engine_.ErrorMessage(), "Set Nanf Flash Parameter fail!");
  serial.Answer({'O'});
  EXPECT_EQ(SetNandParameters(serial, engine_, chip), 0);
  EngineCore usb(LinkKind::kUsb);
  FakeLink usbLink(LinkKind::kUsb);
  EXPECT_EQ(SetNandParameters(usbLink, usb, chip), 15);
  EXPECT_EQ(usb.ErrorMessage(), "Set Nand Flash Parameter fail!");
  usbLink.Answer(std::vector<uint8_t>(64, 0));  // contents not examined
  EXPECT_EQ(SetNandParameters(usbLink, usb, chip), 0);
}

// The chip parameter file delivered with the system.
TEST(DeliveredChipFileTest, EveryChipIsUsable) {
  struct Case {
    const char* section;
    FlashChipInfo chip;
  };
  // Binary mode keeps the CR LF pairs that the check of the VERSION section compares.
  std::ifstream in(SourcePath("resources/FlashChip.ini"), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_NE(bytes.str().find("[VERSION]\r\nDATE=2007-09-19\r\nVER="), std::string::npos);
  // Only the sections listed here are tested; one added to the file needs its own case. The erase
  // and write times are left out of the table, which is why the fields are compared one by one
  // below.
  for (const Case& c : {Case{"EC,A1", {1024, 131072, 2048, 64}}, Case{"20,A1", {1024, 131072, 2048, 64}},
                        Case{"EC,AA", {2048, 131072, 2048, 64}}, Case{"20,AA", {2048, 131072, 2048, 64}},
                        Case{"20,35", {2048, 16384, 512, 16}}, Case{"20,36", {4096, 16384, 512, 16}},
                        // Common parts of the large makers, the chip of the file's own example first.
                        Case{"EC,76", {4096, 16384, 512, 16}}, Case{"EC,75", {2048, 16384, 512, 16}},
                        Case{"EC,79", {8192, 16384, 512, 16}}, Case{"EC,F1", {1024, 131072, 2048, 64}},
                        Case{"EC,DA", {2048, 131072, 2048, 64}}, Case{"EC,DC", {4096, 131072, 2048, 64}},
                        Case{"20,75", {2048, 16384, 512, 16}}, Case{"20,76", {4096, 16384, 512, 16}},
                        Case{"20,F1", {1024, 131072, 2048, 64}}, Case{"20,DA", {2048, 131072, 2048, 64}},
                        Case{"98,75", {2048, 16384, 512, 16}}, Case{"98,76", {4096, 16384, 512, 16}},
                        Case{"98,F1", {1024, 131072, 2048, 64}}, Case{"AD,76", {4096, 16384, 512, 16}},
                        Case{"AD,F1", {1024, 131072, 2048, 64}}, Case{"AD,DA", {2048, 131072, 2048, 64}},
                        Case{"2C,F1", {1024, 131072, 2048, 64}}, Case{"2C,DA", {2048, 131072, 2048, 64}}}) {
    FlashChipInfo chip;
    // The folder is passed in, so the program folder plays no part. A failed lookup stops the
    // test, since the fields would then mean nothing.
    ASSERT_EQ(LookupChip(c.section, chip, SourcePath("resources/")), 0) << c.section;
    EXPECT_EQ(chip.BlockCount, c.chip.BlockCount) << c.section;
    EXPECT_EQ(chip.BlockSize, c.chip.BlockSize) << c.section;
    EXPECT_EQ(chip.PageSize, c.chip.PageSize) << c.section;
    EXPECT_EQ(chip.SpareSize, c.chip.SpareSize) << c.section;
    EXPECT_TRUE(IsUsableGeometry(chip)) << c.section;
  }
}

}  // namespace
}  // namespace tarnoset::test
