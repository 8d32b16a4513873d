// The flash operations against a link whose answers the test queues: codes,
// messages, grid marks and progress as the user sees them, and the branches
// that differ between the serial port and USB.

#include <gtest/gtest.h>

#include <memory>

#include "common/little_endian.h"
#include "flash/block_io.h"
#include "flash/download.h"
#include "flash/erase.h"
#include "flash/manager_block_io.h"
#include "flash/read_back.h"
#include "link/fake_link.h"
#include "support/recording_view.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

using test::FakeLink;
using test::RecordingView;
using test::Response;

// Grid colours of a block that was erased and of one whose operation failed.
constexpr Rgb kErased{255, 128, 255};
constexpr Rgb kFailed{200, 20, 20};

// A 100-block chip with every block good, whose reservoir starts at block 96. Tests queue the
// answers first, then call an operation, then look at the frames sent, the grid and the error
// message. An operation that finds no answer queued sees a silent loader.
class FlashOperationsTest : public ::testing::Test {
 protected:
  explicit FlashOperationsTest(LinkKind kind = LinkKind::kSerial) { Make(kind); }

  // Builds everything anew, so a USB test must call it before it queues answers or marks blocks.
  // The old context goes first because it was made from the engine and link that are replaced
  // here.
  void Make(LinkKind kind) {
    flash_.reset();
    core_ = std::make_unique<EngineCore>(kind == LinkKind::kSerial ? LinkKind::kSerial : LinkKind::kUsb);
    link_ = std::make_unique<FakeLink>(kind);
    chip_.BlockCount = 100;
    chip_.BlockSize = 0x20000;
    chip_.PageSize = 2048;
    chip_.SpareSize = 64;
    view_ = std::make_unique<RecordingView>();
    // One heading row plus a row for each block. Blocks without a row are passed over when
    // painting, so without these two calls the tests would see no marks.
    view_->SetGridRows(chip_.BlockCount + 1);
    view_->SetGridColumns(3);
    core_->BindView(view_.get());
    flash_ = std::make_unique<FlashContext>(*core_, *link_, chip_);
    // A test then has to mark only the blocks it wants bad.
    for (int32_t b = 0; b < chip_.BlockCount; ++b) flash_->ibt.SetGood(b, true);
  }
  bool Serial() const { return link_->Kind() == LinkKind::kSerial; }
  // An erase acknowledged the way the link's loader does it.
  void AnswerErase() {
    if (Serial()) {
      link_->Answer({kAck});
    } else {
      link_->Answer(Response());
    }
  }
  // Returns matching commands in the order sent. Frames pile up over the whole test, so counts
  // include earlier operations unless link_->frames is cleared in between.
  std::vector<CommandFrame> Commands(uint16_t code) const {
    std::vector<CommandFrame> out;
    for (const auto& f : link_->frames) {
      if (CommandFrame::Unpack(f).code == code) out.push_back(CommandFrame::Unpack(f));
    }
    return out;
  }
  std::string Cell(int32_t block) const { return view_->State().CellText(block + 1, 2); }
  std::optional<Rgb> Color(int32_t block) const { return view_->State().CellColor(block + 1, 0); }

  std::unique_ptr<EngineCore> core_;
  std::unique_ptr<FakeLink> link_;
  FlashChipInfo chip_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<FlashContext> flash_;
};

// The header answer comes first and the 2048-byte table after it. Status 21 appears in the message
// as hexadecimal 15, behind the header AA55. A header without a table gives 4001, no header at all
// 4000.
TEST_F(FlashOperationsTest, IbtStatusUpToTwentyIsAcceptedAndTwentyOneFails) {
  link_->Answer(Response(20));
  link_->Answer(std::vector<uint8_t>(2048, 0xAB));
  EXPECT_EQ(ReadIbt(*flash_), 0);
  EXPECT_EQ(flash_->ibt.bytes[0], 0xAB);

  link_->Answer(Response(21));
  EXPECT_EQ(ReadIbt(*flash_), 4010);
  EXPECT_EQ(core_->ErrorMessage(), "Get IBT fail, AA55, 15");
  EXPECT_FALSE(flash_->ibt.IsGoodBlock(0));  // cleared: every block bad

  link_->Answer(Response());
  EXPECT_EQ(ReadIbt(*flash_), 4001);
  EXPECT_EQ(core_->ErrorMessage(), "Wait for ibt fail!");
  EXPECT_EQ(ReadIbt(*flash_), 4000);
  EXPECT_EQ(core_->ErrorMessage(), "Wait for ibt command response fail!");
}

// Blocks 10 to 13 are asked for, as the end is excluded. Block 11 is bad and gets no command, so
// three acknowledgements are enough.
TEST_F(FlashOperationsTest, SerialRangeEraseSkipsBadBlocksAndMarksTheGrid) {
  flash_->ibt.SetGood(11, false);
  for (int i = 0; i < 3; ++i) link_->Answer({kAck});
  EXPECT_EQ(EraseBlockRange(*flash_, 10, 14), 0);
  const auto erases = Commands(CMD_ERASE_BLOCK);
  ASSERT_EQ(erases.size(), 3u);
  EXPECT_EQ(erases[0].params[0], 10u);
  EXPECT_EQ(erases[1].params[0], 12u);
  EXPECT_EQ(erases[2].params[3], 0u);  // the serial loader erases one block
  EXPECT_EQ(Cell(10), "G");
  EXPECT_EQ(Color(10), kErased);
  EXPECT_EQ(Cell(11), "NG");
  EXPECT_FALSE(Color(11));
  // Three of four blocks were erased: 3 * 100 / 4 = 75.
  EXPECT_EQ(view_->State().barPosition, 75);  // a bad block never counts

  // The acknowledgements are used up by now, so an empty range can return 0 only because it waits
  // for no answer. A start above the end is an error of its own.
  EXPECT_EQ(EraseBlockRange(*flash_, 5, 5), 0);
  EXPECT_EQ(EraseBlockRange(*flash_, 6, 5), -1);
  EXPECT_EQ(EraseBlockRange(*flash_, 20, 21), 3010);  // no acknowledgement
  EXPECT_EQ(core_->ErrorMessage(), "Erase block20 fail, #3010");
  EXPECT_EQ(Cell(20), "NG");
  EXPECT_EQ(Color(20), kFailed);
}

// The bad block lies inside the one range sent and only gets its mark in the grid.
TEST_F(FlashOperationsTest, UsbRangeEraseIsOneCommandForTheWholeRange) {
  Make(LinkKind::kUsb);
  flash_->ibt.SetGood(11, false);
  link_->Answer(Response());
  EXPECT_EQ(EraseBlockRange(*flash_, 10, 200), 0);  // clamped to the chip
  const auto erases = Commands(CMD_ERASE_BLOCK);
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].params[0], 10u);
  // Parameter 3 is the excluded end block, not a count: a count from block 10 would be 90.
  EXPECT_EQ(erases[0].params[3], 100u);
  EXPECT_EQ(Cell(11), "NG");
  EXPECT_EQ(Cell(99), "G");

  // On USB a refusal (3010, with the status in the text) differs from silence (3000); the serial
  // link reports 3010 for a missing acknowledgement.
  link_->Answer(Response(7));
  EXPECT_EQ(EraseBlocks(*flash_, 3, 4), 3010);
  EXPECT_EQ(core_->ErrorMessage(), "Erase block3 fail, 0x7");
  EXPECT_EQ(EraseBlocks(*flash_, 3, 4), 3000);
}

// The partition covers blocks 1 to 4. Bad block 2 is replaced by 97, which lies in the reservoir.
// The entry 0 for bad block 3 lies below it, so the block is skipped; following the entry would
// erase block 0.
TEST_F(FlashOperationsTest, PartitionEraseFollowsOnlyReservoirEntries) {
  core_->SetPartitionTable([] {
    PartitionTable t;
    t.count = 1;
    t.entries[0].offset = 1 * 0x20000;
    t.entries[0].size = 4 * 0x20000;
    return t;
  }());
  // Derives the tables that the partition operations use from the partition table set above, so it
  // has to come after it.
  BuildTargetPartitionTables(*flash_);
  flash_->ibt.SetGood(2, false);
  flash_->ibt.SetGood(3, false);
  flash_->managerBlock.BlockMap[2] = 97;  // replaced
  flash_->managerBlock.BlockMap[3] = 0;   // went bad after the record was made
  for (int i = 0; i < 3; ++i) link_->Answer({kAck});
  EXPECT_EQ(ErasePartitionBlocks(*flash_, 0), 0);
  std::vector<uint32_t> erased;
  for (const auto& c : Commands(CMD_ERASE_BLOCK)) erased.push_back(c.params[0]);
  EXPECT_EQ(erased, (std::vector<uint32_t>{1, 97, 4}));
  EXPECT_EQ(Cell(2), "NG");
  EXPECT_EQ(Cell(3), "NG");
  EXPECT_EQ(Cell(97), "G");
  EXPECT_FALSE(Color(0));
}

// A record whose entry for a bad block is 0 or names a block below the
// reservoir gives that block no replacement: the range read takes the block
// itself, the partition read leaves it out. Neither reads block 0 or 5.
TEST_F(FlashOperationsTest, ReadsFollowOnlyReservoirEntries) {
  test::TempDir dir;
  core_->SetOutputPath(dir.File("range.bin"));
  core_->SetDataFolder(dir.path());
  ManagerBlock& record = flash_->managerBlock;
  record.headMagic = record.tailMagic = ManagerBlockMagic;
  record.BlockMap[2] = 97;
  record.BlockMap[3] = 5;
  record.BlockMap[4] = 0;
  for (int32_t b : {2, 3, 4}) flash_->ibt.SetGood(b, false);
  // The loader sends the block's data first and the closing response after it.
  auto answerBlock = [this](uint8_t fill) {
    link_->Answer(std::vector<uint8_t>(0x20000, fill));
    link_->Answer(Response());
  };
  // Clears the frames after collecting them, so that the second call lists the partition read
  // alone.
  auto readBlocks = [this] {
    std::vector<uint32_t> blocks;
    for (const auto& c : Commands(CMD_READ_BLOCK)) blocks.push_back(c.params[0]);
    link_->frames.clear();
    return blocks;
  };

  // The fill bytes number the answers in reading order, so a byte in the output file tells which
  // read it came from.
  for (uint8_t fill : {1, 2, 3, 4}) answerBlock(fill);
  EXPECT_EQ(ReadBlockRange(*flash_, 1, 5, false), 0);
  EXPECT_EQ(readBlocks(), (std::vector<uint32_t>{1, 97, 3, 4}));
  const std::string range = dir.Read("range.bin");
  ASSERT_EQ(range.size(), 4u * 0x20000);
  EXPECT_EQ(range[0x20000], 2);  // block 2 as read from 97

  // Version 2 partition of blocks 1..6 holding four blocks of content.
  FlashPartitionTable& t = flash_->flashTable;
  t.version = 2;
  t.count = 1;
  t.v2.entries[0].fill(0);
  // The entry holds offset, size and content size as little-endian words at bytes 0, 4 and 8, and
  // the name at byte 29; four characters are copied to include the terminating zero.
  StoreLe32(&t.v2.entries[0][0], 0x20000);
  StoreLe32(&t.v2.entries[0][4], 6 * 0x20000);
  StoreLe32(&t.v2.entries[0][8], 4 * 0x20000);
  std::copy_n("sys", 4, t.v2.entries[0].begin() + 29);
  // The content needs four blocks, and leaving out 3 and 4 moves the rest up: 1, 97, 5, 6. The
  // six-block partition has just enough room for that.
  for (uint8_t fill : {1, 2, 5, 6}) answerBlock(fill);
  EXPECT_EQ(ReadPartition(*flash_, 0), 0);
  EXPECT_EQ(readBlocks(), (std::vector<uint32_t>{1, 97, 5, 6}));
  // The file name carries the entry number counted from 1 and the partition name.
  const std::string part = dir.Read("parti_01_sys");
  ASSERT_EQ(part.size(), 4u * 0x20000);
  EXPECT_EQ(part[2 * 0x20000], 5);  // blocks 3 and 4 left out
  // The colour goes to the block really read, not to the one it replaces.
  EXPECT_EQ(Color(97), (Rgb{192, 192, 0}));
}

TEST_F(FlashOperationsTest, SerialBlockWriteSplitsIntoChunksAndPadsTheLastPage) {
  // 33 * 2048 + 256 = 67840 bytes: one chunk of 0x10000 bytes (32 pages), then 2304 bytes, which
  // need two pages.
  std::vector<uint8_t> data(33 * 2048 + 256, 0x5A);
  for (int i = 0; i < 2; ++i) {
    ResponseFrame r = Response();
    // The answer must carry the CRC of what was sent. For the last chunk that includes the 0xFF
    // padding, so it is computed over two whole pages further down.
    r.crc = Crc32(data.data(), i == 0 ? 0x10000 : 0);
    if (i == 1) {
      std::vector<uint8_t> last(2 * 2048, 0xFF);
      std::fill(last.begin(), last.begin() + 2048 + 256, 0x5A);
      r.crc = Crc32(last.data(), last.size());
    }
    link_->Answer(r);
  }
  EXPECT_EQ(WriteBlock(*flash_, data, 7, false, static_cast<int32_t>(data.size())), 0);
  const auto writes = Commands(CMD_WRITE_MULTI_PAGE);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].params[2], 32u);
  EXPECT_EQ(writes[1].params[1], 32u);
  EXPECT_EQ(writes[1].params[2], 2u);
  ASSERT_EQ(link_->data.size(), 2u);
  EXPECT_EQ(link_->data[1].size(), 4096u);
  EXPECT_EQ(link_->data[1][2048 + 255], 0x5A);
  EXPECT_EQ(link_->data[1][2048 + 256], 0xFF);

  // Length 0 succeeds without sending anything, so the count of commands stays at 2.
  EXPECT_EQ(WriteBlock(*flash_, data, 7, false, 0), 0);
  EXPECT_EQ(Commands(CMD_WRITE_MULTI_PAGE).size(), 2u);

  // 32 full pages and 256 bytes: the 256 bytes fill one page, (r - 1) / P + 1.
  ResponseFrame whole = Response();
  whole.crc = Crc32(data.data(), 0x10000);
  link_->Answer(whole);
  // The source buffer goes on with 0x5A after the 256 bytes, yet the page must be padded with
  // 0xFF: the length given decides, not the size of the buffer.
  std::vector<uint8_t> one(2048, 0xFF);
  std::fill(one.begin(), one.begin() + 256, 0x5A);
  ResponseFrame last = Response();
  last.crc = Crc32(one.data(), one.size());
  link_->Answer(last);
  EXPECT_EQ(WriteBlock(*flash_, data, 7, false, 0x10000 + 256), 0);
  const auto split = Commands(CMD_WRITE_MULTI_PAGE);
  // Two commands from the first write and two from this one, so the last chunk is at index 3.
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[3].params[1], 32u);
  EXPECT_EQ(split[3].params[2], 1u);
  EXPECT_EQ(split[3].params[4], 2048u);

  ResponseFrame wrong = Response();
  wrong.crc = 0x1234;
  link_->Answer(wrong);
  EXPECT_EQ(WriteBlock(*flash_, data, 7, false, 2048), 105);
  EXPECT_EQ(core_->ErrorMessage().rfind("CRC32 Check Exp: 0x", 0), 0u);
  EXPECT_NE(core_->ErrorMessage().find(", Act: 0x1234"), std::string::npos);
}

// A bad answer is asked for again, four times in all, and only the last
// one's code counts; "no record" is an answer and asked for once.
TEST_F(FlashOperationsTest, ManagerBlockAnswers) {
  link_->Answer(Response(0xFF));
  EXPECT_EQ(GetManagerBlock(*flash_), -1);
  EXPECT_FALSE(flash_->managerBlock.IsValid());
  EXPECT_EQ(Commands(CMD_GET_MANAGER_BLOCK).size(), 1u);

  const std::vector<uint8_t> zeros(kManagerBlockSize, 0);
  const auto badCrc = [&] {
    link_->Answer(Response(0, 0x12345678));
    link_->Answer(zeros);
  };
  struct Case {
    const char* name;
    std::function<void()> answer;  // one bad answer
    int32_t result;
  };
  const Case cases[] = {
      {"other status", [&] { link_->Answer(Response(3)); }, 1011},
      {"no magic", [&] { link_->Answer(Response(0, kNoCrc, 0x1234)); }, 1010},
      {"no answer", [] {}, 1000},
      {"wrong CRC", badCrc, 1100},
  };
  for (const Case& c : cases) {
    link_->frames.clear();
    for (int i = 0; i < 4; ++i) c.answer();
    EXPECT_EQ(GetManagerBlock(*flash_), c.result) << c.name;
    EXPECT_EQ(Commands(CMD_GET_MANAGER_BLOCK).size(), 4u) << c.name;

    // Three bad answers and a good one: the record is taken. (An answer
    // that is not there cannot be queued before a good one.)
    if (c.result == 1000) continue;
    link_->frames.clear();
    for (int i = 0; i < 3; ++i) c.answer();
    ManagerBlock record;
    record.headMagic = record.tailMagic = ManagerBlockMagic;
    record.count = 2;
    record.BlockMap[5] = 97;
    const auto bytes = record.Pack();
    link_->Answer(Response(0, Crc32(bytes.data(), bytes.size())));
    link_->Answer(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(GetManagerBlock(*flash_), 0) << c.name;
    EXPECT_EQ(flash_->managerBlock, record) << c.name;
    EXPECT_EQ(flash_->Replacement(5), 97) << c.name;
    EXPECT_EQ(Commands(CMD_GET_MANAGER_BLOCK).size(), 4u) << c.name;
  }
  const auto asked = Commands(CMD_GET_MANAGER_BLOCK);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].params[0], 96u);  // R of 100 blocks
  EXPECT_EQ(asked[0].params[1], 100u);

  chip_.PageSize = 512;  // small-page chips are never asked
  link_->frames.clear();
  EXPECT_EQ(GetManagerBlock(*flash_), 0);
  EXPECT_TRUE(link_->frames.empty());
}

TEST_F(FlashOperationsTest, UsbRetriesCancelThePipesFirst) {
  Make(LinkKind::kUsb);
  test::TempDir dir;
  dir.Write("p.bin", std::string(0x800, '\x11'));
  PartitionTable t;
  t.count = 1;
  t.entries[0].offset = 0x20000;
  t.entries[0].size = 0x20000;
  // The content is one page, so each attempt sends a single write command, and its size equals the
  // file's, so the file check passes.
  t.entries[0].contentSize = 0x800;
  t.fileNames[0] = "p.bin";
  core_->SetPartitionTable(t);
  core_->SetDataFolder(dir.path());
  BuildTargetPartitionTables(*flash_);
  // Four attempts without an answer.
  EXPECT_EQ(WritePartition(*flash_, 0), 20103);
  // One cancel before each of the three retries, none before the first attempt.
  EXPECT_EQ(link_->cancels, 3);
  EXPECT_EQ(Commands(CMD_WRITE_MULTI_PAGE).size(), 4u);
  EXPECT_EQ(Color(1), kFailed);
}

TEST_F(FlashOperationsTest, PartitionFilesAreCheckedBeforeAnythingIsWritten) {
  test::TempDir dir;
  dir.Write("short.bin", std::string(10, 'x'));
  PartitionTable t;
  t.count = 2;
  t.entries[0] = PartitionEntry{};
  t.entries[0].offset = 0x20000;
  t.entries[0].size = 0x20000;
  // The file is one byte shorter than the content size, which gives 11001; the second entry is the
  // same but names a file that does not exist, which gives 10000.
  t.entries[0].contentSize = 11;
  t.fileNames[0] = "short.bin";
  t.entries[1] = t.entries[0];
  t.fileNames[1] = "missing.bin";
  core_->SetPartitionTable(t);
  core_->SetDataFolder(dir.path());
  BuildTargetPartitionTables(*flash_);
  EXPECT_EQ(WritePartition(*flash_, 0), 11001);
  EXPECT_EQ(WritePartition(*flash_, 1), 10000);
  // Neither a frame nor a mark on block 1, where both entries start: the flash and the grid are
  // untouched when the file is wrong.
  EXPECT_TRUE(link_->frames.empty());
  EXPECT_FALSE(Color(1));
}

}  // namespace
}  // namespace tarnoset
