// What an upgrade, an erase or a read-back must never do, whatever the table,
// the range or the moment of a stop: write where the boot code, the EEROM
// area or the reservoir live, leave block 0 half programmed, retry after a
// stop, erase past the code, or leave a read-back file that looks complete
// but is not. Against a fake serial handset that keeps what it is given, so
// that the moment of a stop is exact.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "common/little_endian.h"
#include "flash/block_io.h"
#include "flash/boot_image.h"
#include "flash/download.h"
#include "flash/manager_block_io.h"
#include "flash/placement.h"
#include "flash/read_back.h"
#include "flash/target_tables.h"
#include "link/fake_link.h"
#include "run/operation_phase.h"
#include "support/recording_view.h"
#include "support/temp_dir.h"

namespace tarnoset {
namespace {

using test::RecordingView;
using test::Response;

constexpr int32_t kBlocks = 100;  // EEROM area from 26, reservoir from 96
constexpr int32_t kBlock = 0x20000;
constexpr int32_t kPage = 2048;

// A serial handset's loader that answers every command and keeps the data
// of each block (blocks never touched read as 0xFF).
class HandsetLink : public test::FakeLink {
 public:
  HandsetLink() : FakeLink(LinkKind::kSerial) {}

  int32_t SendCommand(const FrameBytes& frame) override {
    const CommandFrame c = CommandFrame::Unpack(frame);
    const int32_t result = FakeLink::SendCommand(frame);  // the hook may stop the run here
    const auto block = static_cast<int32_t>(c.params[0]);
    commands.push_back({c.code, block, static_cast<int32_t>(c.params[1])});
    switch (c.code) {
      case CMD_ERASE_BLOCK:
        if (Failing(failErase, block)) break;  // no 'O'
        flash[block].assign(kBlock, 0xFF);
        Answer({kAck});
        break;
      case CMD_WRITE_MULTI_PAGE:
        pending_ = {block, static_cast<int32_t>(c.params[1])};  // answered once the data came
        failing_ = Failing(failProgram, block);
        break;
      case CMD_READ_BLOCK: {
        std::vector<uint8_t> bytes = Block(block);
        bytes.resize(static_cast<size_t>(c.params[1]) * c.params[2], 0xFF);
        Answer(bytes);
        Answer(Response());
        break;
      }
      case CMD_READ_PAGE: {
        const std::vector<uint8_t> bytes = Block(block);
        const size_t from = static_cast<size_t>(c.params[1]) * kPage;
        std::vector<uint8_t> page(c.params[2], 0xFF);
        for (size_t i = 0; i < page.size() && from + i < bytes.size(); ++i) page[i] = bytes[from + i];
        Answer(Response());
        Answer(page);
        break;
      }
      default: Answer(Response());
    }
    return result;
  }
  int32_t WriteData(const uint8_t* bytes, size_t n) override {
    const int32_t result = FakeLink::WriteData(bytes, n);
    if (pending_ && failing_) {
      // The page program fails half way: the block holds half of the data.
      std::vector<uint8_t>& b = flash[pending_->first];
      if (b.empty()) b.assign(kBlock, 0xFF);
      const size_t from = static_cast<size_t>(pending_->second) * kPage;
      for (size_t i = 0; i < n / 2 && from + i < b.size(); ++i) b[from + i] &= bytes[i];
      pending_.reset();
      Answer(Response(1, kNoCrc));
    } else if (pending_) {
      std::vector<uint8_t>& b = flash[pending_->first];
      if (b.empty()) b.assign(kBlock, 0xFF);
      const size_t from = static_cast<size_t>(pending_->second) * kPage;
      for (size_t i = 0; i < n && from + i < b.size(); ++i) b[from + i] &= bytes[i];
      pending_.reset();
      Answer(Response(0, Crc32(bytes, n)));
    }
    return result;
  }

  std::vector<uint8_t> Block(int32_t block) const {
    auto it = flash.find(block);
    return it == flash.end() ? std::vector<uint8_t>(kBlock, 0xFF) : it->second;
  }
  // Commands of one code, as (block, second parameter).
  std::vector<std::pair<int32_t, int32_t>> Sent(uint16_t code) const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& c : commands) {
      if (c.code == code) out.emplace_back(c.block, c.second);
    }
    return out;
  }
  bool Touched(int32_t block) const {
    for (const auto& c : commands) {
      if (c.block == block && c.code != CMD_GET_IBT && c.code != CMD_GET_MANAGER_BLOCK) return true;
    }
    return false;
  }

  struct Sent_ {
    uint16_t code;
    int32_t block;
    int32_t second;
  };
  std::vector<Sent_> commands;
  std::map<int32_t, std::vector<uint8_t>> flash;
  // Blocks whose next N erases or page programs fail.
  std::map<int32_t, int> failErase, failProgram;

 private:
  static bool Failing(std::map<int32_t, int>& faults, int32_t block) {
    auto it = faults.find(block);
    if (it == faults.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
  std::optional<std::pair<int32_t, int32_t>> pending_;
  bool failing_ = false;
};

std::vector<uint8_t> BootImage(uint8_t version) {
  std::vector<uint8_t> image(0x4000, 0x5A);
  StoreLe32(&image[kBootImageMagicOffset], kBootImageMagicA);
  image[kBootImageVersionOffset] = version;
  return image;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class RunSafetyTest : public ::testing::Test {
 protected:
  RunSafetyTest() {
    chip_.BlockCount = kBlocks;
    chip_.BlockSize = kBlock;
    chip_.PageSize = kPage;
    chip_.SpareSize = 64;
    dir_.Write("boot.bin", Bytes(BootImage(2)));
    dir_.Write("a.bin", std::string(kBlock * 5 / 2, 'a'));  // two and a half blocks
    dir_.Write("b.bin", std::string(kBlock, 'b'));
    table_.count = 2;
    table_.bootNandFileName = "boot.bin";
    table_.bootNandFileSize = 0x4000;
    SetPartition(0, 1 * kBlock, 3 * kBlock, "a.bin", kBlock * 5 / 2);
    SetPartition(1, 4 * kBlock, 2 * kBlock, "b.bin", kBlock);
    Make();
  }

  void SetPartition(int i, uint32_t offset, uint32_t size, const std::string& file, uint32_t content) {
    PartitionEntry& e = table_.entries[static_cast<size_t>(i)];
    e = PartitionEntry{};
    e.index = static_cast<uint32_t>(i);
    e.id = static_cast<uint32_t>(i + 1);
    e.offset = offset;
    e.size = size;
    e.contentSize = content;
    std::copy_n("part", 4, e.name.begin());
    table_.fileNames[static_cast<size_t>(i)] = file;
  }

  // A new run on a handset whose blocks are all good and whose manager block
  // is valid.
  void Make() {
    flash_.reset();
    core_ = std::make_unique<EngineCore>(LinkKind::kSerial);
    link_ = std::make_unique<HandsetLink>();
    view_ = std::make_unique<RecordingView>();
    view_->SetGridRows(kBlocks + 1);
    view_->SetGridColumns(3);
    core_->BindView(view_.get());
    core_->SetPartitionTable(table_);
    core_->SetDataFolder(dir_.path());
    flash_ = std::make_unique<FlashContext>(*core_, *link_, chip_);
    for (int32_t b = 0; b < chip_.BlockCount; ++b) flash_->ibt.SetGood(b, !bad_.count(b));
    const ManagerBlockPlan plan = PlanManagerBlock(flash_->ibt, chip_.BlockCount);
    flash_->managerBlock = plan.record;
    flash_->blockUse = plan.use;
    BuildTargetPartitionTables(*flash_);
    // Reads and waits end at once once the run is stopped, as on the port.
    link_->stopped = [this] { return core_->StopRequested(); };
  }
  void StopAt(std::function<bool(const CommandFrame&)> moment) {
    link_->onCommand = [this, moment](const CommandFrame& c) {
      if (moment(c)) core_->RequestStop();
    };
  }
  int32_t Upgrade() { return RunOperationPhase(*flash_, WorkMode::CodeUpgrade); }

  test::TempDir dir_;
  PartitionTable table_;
  FlashChipInfo chip_;
  std::set<int32_t> bad_;
  std::unique_ptr<EngineCore> core_;
  std::unique_ptr<HandsetLink> link_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<FlashContext> flash_;
};

TEST_F(RunSafetyTest, ACleanUpgradeWritesThePartitionsThenBlock0) {
  ASSERT_EQ(Upgrade(), 0) << core_->ErrorMessage();
  EXPECT_EQ(link_->Block(1), std::vector<uint8_t>(kBlock, 'a'));
  EXPECT_EQ(link_->Block(4), std::vector<uint8_t>(kBlock, 'b'));
  EXPECT_EQ(LoadLe32(&link_->Block(0)[kBootImageMagicOffset]), kBootImageMagicA);
  EXPECT_EQ(link_->commands.back().block, 0);  // block 0 last
}

// A partition must lie in blocks 1 .. N - 75: block 0 is the boot image's,
// N - 74 .. N - 1 the EEROM area's and the reservoir's. Refused before
// anything is erased, the manager block included.
TEST_F(RunSafetyTest, PartitionsOutsideTheCodeAreaAreRefusedBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t size;
    const char* blocks;  // as the message names them; nullptr: accepted
  };
  const Case cases[] = {
      {"at offset 0", 0, kBlock, "blocks 0..0"},
      {"inside block 0", 0x1000, kBlock, "blocks 0..1"},
      {"into the EEROM area", 25 * kBlock, 2 * kBlock, "blocks 25..26"},
      {"in the reservoir", 97 * kBlock, kBlock, "blocks 97..97"},
      {"past the chip", 99 * kBlock, 4 * kBlock, "blocks 99..102"},
      {"wrapping round 4 GiB", 0xFFFE0000u, 0x40000, "blocks 32767..32768"},
      {"up to the EEROM area", 6 * kBlock, 20 * kBlock, nullptr},
  };
  for (const Case& c : cases) {
    SetPartition(1, c.offset, c.size, "b.bin", kBlock);
    Make();
    flash_->managerBlock.Clear();  // a new record would be written first
    const int32_t result = Upgrade();
    if (c.blocks == nullptr) {
      EXPECT_EQ(result, 0) << c.name << ": " << core_->ErrorMessage();
      continue;
    }
    EXPECT_EQ(result, kPartitionPlaceRefused) << c.name;
    EXPECT_TRUE(link_->commands.empty()) << c.name << ": something was sent";
    EXPECT_NE(core_->ErrorMessage().find("Partition #2"), std::string::npos) << c.name << core_->ErrorMessage();
    EXPECT_NE(core_->ErrorMessage().find(c.blocks), std::string::npos) << c.name << ": " << core_->ErrorMessage();
  }
}

TEST_F(RunSafetyTest, AStopOnceBlock0IsErasedWaitsForTheBootImage) {
  for (const uint8_t version : {uint8_t{2}, uint8_t{3}}) {
    dir_.Write("boot.bin", Bytes(BootImage(version)));
    Make();
    StopAt([](const CommandFrame& c) { return c.code == CMD_ERASE_BLOCK && c.params[0] == 0; });
    EXPECT_EQ(Upgrade(), kResultStopped) << "version " << int{version} << ": " << core_->ErrorMessage();
    EXPECT_TRUE(core_->StopRequested());
    // Both chunks of block 0 went out after the stop and were answered.
    const auto writes = link_->Sent(CMD_WRITE_MULTI_PAGE);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], (std::pair<int32_t, int32_t>{0, 0}));
    EXPECT_EQ(writes.back(), (std::pair<int32_t, int32_t>{0, 32}));
    const std::vector<uint8_t> block0 = link_->Block(0);
    EXPECT_EQ(LoadLe32(&block0[kBootImageMagicOffset]), kBootImageMagicA);
    EXPECT_EQ(block0[kBootImageVersionOffset], version);
    EXPECT_EQ(core_->ErrorMessage().find("Write boot nand fail"), std::string::npos);
  }
}

// A stop before the boot step, or between blocks of a partition, ends the
// download at that point: block 0 is never erased, and the partition's next
// block is not written.
TEST_F(RunSafetyTest, AStopBeforeTheBootStepLeavesBlock0Untouched) {
  struct Case {
    const char* name;
    int32_t block;  // the stop comes once this block shows programmed
    int32_t lastWritten;
  };
  const Case cases[] = {
      {"between blocks of a partition", 1, 1},
      {"after the last partition", 4, 4},
  };
  for (const Case& c : cases) {
    for (const uint8_t version : {uint8_t{2}, uint8_t{3}}) {
      dir_.Write("boot.bin", Bytes(BootImage(version)));
      Make();
      view_->SetCallHook([this, c](const test::ViewCall& call) {
        if (call.name == "SetGridCellColor" && call.numbers[0] == c.block + 1 && call.numbers[2] == 0 &&
            call.numbers[3] == 192) {
          core_->RequestStop();
        }
      });
      EXPECT_EQ(Upgrade(), kResultStopped) << c.name;
      EXPECT_FALSE(link_->Touched(0)) << c.name << ", version " << int{version} << ": block 0 was used";
      EXPECT_EQ(link_->Sent(CMD_WRITE_MULTI_PAGE).back().first, c.lastWritten) << c.name;
    }
  }
}

// A stop that ends a block's exchange ends the block retries at once: the
// block is tried once and the run takes the stopped path, not a retry code.
TEST_F(RunSafetyTest, AStopDuringABlockIsNotRetried) {
  StopAt([](const CommandFrame& c) { return c.code == CMD_WRITE_MULTI_PAGE && c.params[0] == 2; });
  EXPECT_EQ(Upgrade(), kResultStopped) << core_->ErrorMessage();
  size_t attempts = 0;
  for (const auto& w : link_->Sent(CMD_WRITE_MULTI_PAGE)) attempts += w.first == 2 ? 1 : 0;
  EXPECT_EQ(attempts, 1u);
  EXPECT_EQ(core_->ErrorMessage().find("Write partition"), std::string::npos) << core_->ErrorMessage();
  EXPECT_FALSE(link_->Touched(0));

  // The same for a block read of the read-back.
  Make();
  FlashPartitionTable& t = flash_->flashTable;
  t.version = 3;
  t.count = 1;
  t.v3.entries[0].fill(0);
  StoreLe32(&t.v3.entries[0][0], 1 * kBlock);
  StoreLe32(&t.v3.entries[0][4], 3 * kBlock);
  core_->SetDataFolder(dir_.path());
  StopAt([](const CommandFrame& c) { return c.code == CMD_READ_BLOCK && c.params[0] == 2; });
  EXPECT_EQ(ReadPartition(*flash_, 0), 0);
  EXPECT_EQ(link_->Sent(CMD_READ_BLOCK).size(), 2u);
}

TEST_F(RunSafetyTest, AContentLargerThanItsPartitionStopsAtThePartitionsEnd) {
  // One block of partition, one block and a byte of content: the byte would
  // land in the next partition's first block.
  dir_.Write("c.bin", std::string(kBlock + 1, 'c'));
  SetPartition(0, 1 * kBlock, kBlock, "c.bin", kBlock + 1);
  Make();
  EXPECT_EQ(WritePartition(*flash_, 0), 11001);
  for (const auto& w : link_->Sent(CMD_WRITE_MULTI_PAGE)) EXPECT_EQ(w.first, 1);
  EXPECT_FALSE(link_->Touched(2));
  EXPECT_EQ(view_->State().CellColor(2 + 1, 0), (Rgb{200, 20, 20}));  // the partition's end, where it failed
}

TEST_F(RunSafetyTest, TheFirstBlockCounterCountsUpAndRestartsAtItsLimit) {
  dir_.Write("boot.bin", Bytes(BootImage(3)));
  struct Case {
    uint32_t old;
    uint32_t next;
  };
  const Case cases[] = {{0xFFFFFFFF, 1}, {0, 1}, {5, 6}, {0x0BFFFFFF, 0x0C000000}, {0x0C000000, 1}};
  for (const Case& c : cases) {
    Make();
    std::vector<uint8_t> old(kBlock, 0xFF);
    StoreLe32(&old[kFirstBlockCounterOffset], c.old);
    link_->flash[0] = old;
    ASSERT_EQ(WriteBootImage(*flash_), 0) << std::hex << c.old;
    EXPECT_EQ(LoadLe32(&link_->Block(0)[kFirstBlockCounterOffset]), c.next) << std::hex << c.old;
  }
}

// Block 0 is erased and programmed again when its erase or programming
// fails, as a partition's blocks are: a passing fault must not leave the
// handset without a boot image. Only a block 0 that keeps failing does.
TEST_F(RunSafetyTest, AFailingBlock0IsErasedAndProgrammedAgain) {
  struct Case {
    const char* name;
    int eraseFaults;
    int programFaults;
    int32_t result;  // of WriteBootImage
  };
  const Case cases[] = {
      {"one failed program", 0, 1, 0},
      {"three failed programs", 0, 3, 0},
      {"two failed erases", 2, 0, 0},
      {"a block 0 that never programs", 0, 100, 200 + 104},
  };
  for (const Case& c : cases) {
    Make();
    link_->failErase[0] = c.eraseFaults;
    link_->failProgram[0] = c.programFaults;
    EXPECT_EQ(WriteBootImage(*flash_), c.result) << c.name << ": " << core_->ErrorMessage();
    if (c.result != 0) continue;
    const std::vector<uint8_t> block0 = link_->Block(0);
    EXPECT_EQ(LoadLe32(&block0[kBootImageMagicOffset]), kBootImageMagicA) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(block0.begin() + 0x1000, block0.begin() + 0x4000),
              std::vector<uint8_t>(0x3000, 0x5A))
        << c.name;
  }
}

// --- Read-back files --------------------------------------------------

// Block 0 with a version 3 table of the given partitions (offset, size).
std::vector<uint8_t> Block0With(const std::vector<std::pair<uint32_t, uint32_t>>& partitions) {
  std::vector<uint8_t> block(kBlock, 0xFF);
  StoreLe32(&block[kBootImageMagicOffset], kBootImageMagicA);
  block[kBootImageVersionOffset] = 3;
  for (size_t k = 0; k <= partitions.size(); ++k) {
    uint8_t* e = &block[kV3Top - 24 * k];
    if (k == partitions.size()) {
      StoreLe32(e, 0);  // the end mark
      break;
    }
    StoreLe32(e, partitions[k].first);
    StoreLe32(e + 4, partitions[k].second);
    StoreLe32(e + 8, 0);
    StoreLe32(e + 12, static_cast<uint32_t>(k + 1));
    std::fill(e + 16, e + 24, 0);
    std::copy_n(k == 0 ? "kernel" : "rootfs", 6, e + 16);
  }
  return block;
}

class ReadBackFilesTest : public RunSafetyTest {
 protected:
  void SetUp() override {
    out_ = dir_.File("upload_nand/");
    std::filesystem::create_directory(out_);
    core_->SetDataFolder(out_);
    core_->SetOutputPath(out_ + "upload.ptt");
    link_->flash[0] = Block0With({{1 * kBlock, kBlock}, {2 * kBlock, 4 * kBlock}});
    for (int32_t b = 1; b < 6; ++b) link_->flash[b].assign(kBlock, static_cast<uint8_t>(b));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string out_;
};

// A file that could not be written whole keeps only a ".partial" name; the
// report lists only the files that are complete, and the result says which
// file failed.
TEST_F(ReadBackFilesTest, AFileThatCouldNotBeWrittenWholeIsMarkedPartial) {
  // A full disk, as the file size limit gives it: partition 2's file (four
  // blocks) fails after one block, the others fit.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(kBlock) + kBlock / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t result = ReadByPartitionTable(*flash_);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(result, 4);  // partition 2
  EXPECT_NE(core_->ErrorMessage().find("parti_02_rootfs"), std::string::npos) << core_->ErrorMessage();
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"boot_nand.bin", "parti_01_kernel", "parti_02_rootfs.partial", "upload.ptt"}));
  EXPECT_EQ(std::filesystem::file_size(out_ + "parti_01_kernel"), static_cast<uintmax_t>(kBlock));
  const std::string report = dir_.Read("upload_nand/upload.ptt");
  EXPECT_NE(report.find("Total partition number = 1."), std::string::npos) << report;
  EXPECT_NE(report.find("[partition_#01]"), std::string::npos);
  EXPECT_EQ(report.find("[partition_#02]"), std::string::npos) << report;
}

TEST_F(ReadBackFilesTest, AStoppedReadLeavesNoFileThatLooksComplete) {
  StopAt([](const CommandFrame& c) { return c.code == CMD_READ_BLOCK && c.params[0] == 3; });
  EXPECT_EQ(ReadByPartitionTable(*flash_), kResultStopped);
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"boot_nand.bin", "parti_01_kernel", "parti_02_rootfs.partial", "upload.ptt"}));
  const std::string report = dir_.Read("upload_nand/upload.ptt");
  EXPECT_EQ(report.find("[partition_#02]"), std::string::npos) << report;

  // The range read's single file, stopped in the same way.
  Make();
  core_->SetOutputPath(out_ + "upload_range.bin");
  StopAt([](const CommandFrame& c) { return c.code == CMD_READ_BLOCK && c.params[0] == 3; });
  EXPECT_EQ(ReadBlockRange(*flash_, 1, 6, false), kResultStopped);
  EXPECT_FALSE(std::filesystem::exists(out_ + "upload_range.bin"));
  EXPECT_TRUE(std::filesystem::exists(out_ + "upload_range.bin.partial"));
}

// A symbolic link in a read-back file's place is replaced, never followed.
TEST_F(ReadBackFilesTest, LinksInTheFolderAreReplacedNotFollowed) {
  dir_.Write("elsewhere.bin", "keep");
  ASSERT_EQ(symlink(dir_.File("elsewhere.bin").c_str(), (out_ + "boot_nand.bin").c_str()), 0);
  ASSERT_EQ(symlink(dir_.File("created-through-link").c_str(), (out_ + "parti_01_kernel").c_str()), 0);
  ASSERT_EQ(symlink(dir_.File("report-elsewhere").c_str(), (out_ + "upload.ptt").c_str()), 0);
  ASSERT_EQ(ReadByPartitionTable(*flash_), 0) << core_->ErrorMessage();
  EXPECT_EQ(dir_.Read("elsewhere.bin"), "keep");
  EXPECT_FALSE(dir_.Exists("created-through-link"));
  EXPECT_FALSE(dir_.Exists("report-elsewhere"));
  for (const char* name : {"boot_nand.bin", "parti_01_kernel", "upload.ptt"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out_ + name))) << name;
  }
  EXPECT_EQ(std::filesystem::file_size(out_ + "boot_nand.bin"), 0x10000u);
  EXPECT_EQ(dir_.Read("upload_nand/parti_01_kernel"), std::string(kBlock, '\x01'));
}

// A read-back killed part-way must leave no report that lists files which
// are not there: while the files are read the report is only pending, and an
// older report of the folder is gone.
TEST_F(ReadBackFilesTest, WhileTheFilesAreReadTheReportIsOnlyPending) {
  dir_.Write("upload_nand/upload.ptt", "an earlier read-back's report");
  std::vector<std::string> during;
  link_->onCommand = [&](const CommandFrame& c) {
    if (c.code != CMD_READ_BLOCK || c.params[0] != 3) return;
    for (std::string name : Files()) {
      // The random part of a temporary name.
      if (const size_t mark = name.find(".tarnoset-"); mark != std::string::npos) name.replace(mark + 10, 6, "*");
      during.push_back(name);
    }
  };
  ASSERT_EQ(ReadByPartitionTable(*flash_), 0) << core_->ErrorMessage();
  EXPECT_EQ(during, (std::vector<std::string>{"boot_nand.bin", "parti_01_kernel", "parti_02_rootfs.tarnoset-*",
                                              "upload.ptt.partial"}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"boot_nand.bin", "parti_01_kernel", "parti_02_rootfs", "upload.ptt"}));
  const std::string report = dir_.Read("upload_nand/upload.ptt");
  EXPECT_EQ(report.rfind("Total partition number = 2.", 0), 0u) << report;
  // The report is one of the files the run names as written, once it is complete.
  std::vector<std::string> written;
  for (const std::string& f : flash_->reporter.FilesWritten()) written.push_back(std::filesystem::path(f).filename());
  EXPECT_NE(std::find(written.begin(), written.end(), "upload.ptt"), written.end());
}

// What a killed read-back left in the folder goes at the start of the next
// one, and nothing else: not a user's file that only looks alike, not a
// link, not a folder, not a file that a live run is writing.
TEST_F(ReadBackFilesTest, TheNextReadRemovesOnlyAKilledRunsTemporaryFiles) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"boot_nand.bin.tarnoset-Ab12Cd", true},    {"parti_02_rootfs.tarnoset-0aZ9xy", true},
      {"parti_07_oldname.tarnoset-QQQQQQ", true},  // a partition of an earlier table
      {"parti_03_.tarnoset-abcdef", true},         // a partition without a name
      {"upload_range.bin.tarnoset-r4nd0m", true}, {"upload.ptt.tmp-Xy12zz", true},
      {"upload.ptt.partial.tmp-Xy12zz", true},    {"boot_nand.bin.backup", false},  // six letters, but no mark
      {"notes.tarnoset-Ab12Cd", false},           {"boot_nand.bin.tarnoset-Ab12C", false},
      {"boot_nand.bin.tarnoset-Ab12Cde", false},  {"boot_nand.bin.tarnoset-Ab-2Cd", false},
      {"parti_1_kernel.tarnoset-Ab12Cd", false},  {"settings.ini.tmp-Ab12Cd", false},
      {"boot_nand.bin.partial", false},
  };
  for (const Case& c : cases) dir_.Write(std::string("upload_nand/") + c.name, "x");
  dir_.Write("elsewhere", "keep");
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), (out_ + "parti_01_kernel.tarnoset-Link00").c_str()), 0);
  std::filesystem::create_directory(out_ + "parti_01_kernel.tarnoset-Dir000");
  // A temporary file that another run is writing at this moment.
  dir_.Write("upload_nand/parti_09_live.tarnoset-Live00", "x");
  const int live = open((out_ + "parti_09_live.tarnoset-Live00").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  ASSERT_EQ(ReadByPartitionTable(*flash_), 0) << core_->ErrorMessage();
  close(live);
  for (const Case& c : cases) EXPECT_EQ(!dir_.Exists(std::string("upload_nand/") + c.name), c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(out_ + "parti_01_kernel.tarnoset-Link00"));
  EXPECT_EQ(dir_.Read("elsewhere"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(out_ + "parti_01_kernel.tarnoset-Dir000"));
  EXPECT_TRUE(dir_.Exists("upload_nand/parti_09_live.tarnoset-Live00"));

  // The single-file reads clean their folder too.
  dir_.Write("upload_nand/upload_eerom.bin.tarnoset-Ab12Cd", "x");
  Make();
  core_->SetDataFolder(out_);
  core_->SetOutputPath(out_ + "upload_eerom.bin");
  EXPECT_EQ(ReadEerom(*flash_, false), 0) << core_->ErrorMessage();
  EXPECT_FALSE(dir_.Exists("upload_nand/upload_eerom.bin.tarnoset-Ab12Cd"));
}

// --- Ranges -------------------------------------------------------------

// A table on the handset whose last partition runs to the chip's end: the
// code area and the file system area still end below the EEROM area.
TEST_F(RunSafetyTest, TheCodeEndFromTheHandsetNeverReachesTheEeromArea) {
  for (const int32_t range : {2, 0}) {  // code area, file system
    Make();
    link_->flash[0] = Block0With({{1 * kBlock, 3 * kBlock}, {4 * kBlock, (kBlocks - 4) * kBlock}});
    core_->SetRangeIndex(range);
    EXPECT_EQ(RunOperationPhase(*flash_, WorkMode::EraseFlash), 0) << range << ": " << core_->ErrorMessage();
    for (const auto& e : link_->Sent(CMD_ERASE_BLOCK)) {
      EXPECT_LT(e.first, kBlocks - ReservedTailBlocks) << "range " << range << " erased block " << e.first;
    }
  }
  EXPECT_EQ(link_->Sent(CMD_ERASE_BLOCK).size(), 0u);  // the file system area is empty
}

// An area whose end lies below its start, or beyond the chip, is refused
// with a message before anything is read or erased.
TEST_F(RunSafetyTest, AreasBelowTheirStartOrPastTheChipAreRefused) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t end;
    const char* text;  // in the message; nullptr: accepted
  };
  const Case cases[] = {
      {"end below the start", 4 * kBlock, 2 * kBlock, "below"},
      {"start past the chip", 100 * kBlock, 101 * kBlock, "past the chip"},
      {"end past the chip", 98 * kBlock, 100 * kBlock, "past the chip"},
      {"one block", 3 * kBlock, 3 * kBlock, nullptr},
      {"to the last block", 98 * kBlock, 100 * kBlock - 1, nullptr},
  };
  for (const Case& c : cases) {
    for (const WorkMode mode : {WorkMode::ReadCode, WorkMode::EraseFlash}) {
      Make();
      core_->SetOutputPath(dir_.File("range.bin"));
      core_->SetRangeIndex(mode == WorkMode::ReadCode ? 2 : 1);
      core_->SetRange(c.start, c.end);
      const int32_t result = RunOperationPhase(*flash_, mode);
      const bool read = mode == WorkMode::ReadCode;
      if (c.text == nullptr) {
        EXPECT_EQ(result, 0) << c.name << (read ? ", read: " : ", erase: ") << core_->ErrorMessage();
        continue;
      }
      EXPECT_EQ(result, kRangeRefused) << c.name << (read ? ", read" : ", erase");
      EXPECT_TRUE(link_->commands.empty()) << c.name;
      EXPECT_NE(core_->ErrorMessage().find(c.text), std::string::npos) << c.name << ": " << core_->ErrorMessage();
    }
  }
  EXPECT_FALSE(CheckAddressRange(0x40000, 0x20000).empty());
  EXPECT_TRUE(CheckAddressRange(0x20000, 0x20000).empty());
}

// --- Chips above 1024 blocks ---------------------------------------------

// A factory bad block at 1030 inside a partition of a 2048-block chip: the
// upgrade writes its data to the replacement, and a later run (which has only
// the stored record) reads it back from there.
TEST_F(RunSafetyTest, ABadBlockBeyondTheMapIsWrittenToAndReadFromItsReplacement) {
  chip_.BlockCount = 2048;
  bad_ = {5, 1030};
  std::string content;
  for (char fill : {'x', 'y', 'z'}) content += std::string(kBlock, fill);
  dir_.Write("big.bin", content);
  SetPartition(0, 1029 * kBlock, 3 * kBlock, "big.bin", 3 * kBlock);
  table_.count = 1;
  Make();
  ASSERT_EQ(flash_->blockUse[1030], 2007u);  // 5 took 2006
  EXPECT_EQ(WritePartition(*flash_, 0), 0) << core_->ErrorMessage();
  std::vector<int32_t> written;
  for (const auto& w : link_->Sent(CMD_WRITE_MULTI_PAGE)) {
    if (written.empty() || written.back() != w.first) written.push_back(w.first);
  }
  EXPECT_EQ(written, (std::vector<int32_t>{1029, 2007, 1031}));

  // The next run: the record as stored, the picture rebuilt from it.
  const ManagerBlock stored = ManagerBlock::Unpack(flash_->managerBlock.Pack());
  auto handset = std::move(link_->flash);
  Make();
  link_->flash = std::move(handset);
  flash_->managerBlock = stored;
  flash_->blockUse = BlockUseOf(stored, flash_->ibt, chip_.BlockCount);
  FlashPartitionTable& t = flash_->flashTable;
  t.version = 3;
  t.count = 1;
  t.v3.entries[0].fill(0);
  StoreLe32(&t.v3.entries[0][0], 1029 * kBlock);
  StoreLe32(&t.v3.entries[0][4], 3 * kBlock);
  std::copy_n("big", 3, t.v3.entries[0].begin() + 16);
  EXPECT_EQ(ReadPartition(*flash_, 0), 0) << core_->ErrorMessage();
  EXPECT_EQ(dir_.Read("parti_01_big"), content);
}

}  // namespace
}  // namespace tarnoset
