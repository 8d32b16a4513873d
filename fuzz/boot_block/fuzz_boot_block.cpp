// Block 0 as a handset may hold it, read back the way "read code" does: the
// table parse, the report "upload.ptt", the boot image and one file per
// partition, into a real folder. The handset names the partitions, so a
// name must never make a file outside "upload_nand" (or a folder inside
// it), and the report must list what the table holds.
//
// Input: block 0 of the flash (padded with 0xFF to the block). The other
// blocks read as a pattern; a byte budget stops runs that would read
// gigabytes for a partition the table makes huge.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/engine_core.h"
#include "flash/flash_context.h"
#include "flash/read_back.h"
#include "fuzz/fuzz_folder.h"
#include "link/frame_codec.h"

using namespace tarnoset;

namespace {

constexpr const char* kName = "fuzz_boot_block";
constexpr size_t kByteBudget = 256u << 10;

// A loader that answers block and page reads from a flash of N blocks.
class FlashLink : public TargetLink {
 public:
  FlashLink(EngineCore& core, const FlashChipInfo& chip, std::vector<uint8_t> block0)
      : core_(core), chip_(chip), block0_(std::move(block0)) {}
  LinkKind Kind() const override { return LinkKind::kSerial; }

  int32_t SendCommand(const FrameBytes& frame) override {
    const CommandFrame c = CommandFrame::Unpack(frame);
    const auto block = static_cast<int32_t>(c.params[0]);
    if (c.code == CMD_READ_BLOCK) {
      const uint32_t pages = c.params[1];
      const uint32_t unit = c.params[2];
      std::vector<uint8_t> bytes;
      for (uint32_t p = 0; p < pages; ++p) AppendPage(bytes, block, static_cast<int32_t>(p), unit);
      input_.insert(input_.end(), bytes.begin(), bytes.end());
      Respond();
    } else if (c.code == CMD_READ_PAGE) {
      std::vector<uint8_t> bytes;
      AppendPage(bytes, block, static_cast<int32_t>(c.params[1]), c.params[2]);
      Respond();
      input_.insert(input_.end(), bytes.begin(), bytes.end());
    } else {
      fuzz::Check(false, kName, "read-back sent a command that is not a read");
    }
    return kLinkDone;
  }
  int32_t WriteData(const uint8_t*, size_t) override {
    fuzz::Check(false, kName, "read-back wrote data");
    return kLinkNotDone;
  }
  int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t) override {
    if (input_.size() < n) return kLinkNotDone;
    std::copy_n(input_.begin(), n, buffer);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return kLinkDone;
  }
  int32_t WaitForByte(uint8_t, uint32_t) override { return kLinkNotDone; }
  void PurgeInput() override { input_.clear(); }

 private:
  void AppendPage(std::vector<uint8_t>& out, int32_t block, int32_t page, uint32_t unit) {
    served_ += unit;
    if (served_ > kByteBudget) core_.RequestStop();
    const size_t start = out.size();
    out.resize(start + unit, static_cast<uint8_t>(block * 7 + page));
    if (block == 0) {
      const size_t from = static_cast<size_t>(page) * static_cast<size_t>(chip_.PageSize);
      for (size_t i = 0; i < std::min<size_t>(unit, static_cast<size_t>(chip_.PageSize)); ++i) {
        out[start + i] = from + i < block0_.size() ? block0_[from + i] : 0xFF;
      }
    }
  }
  void Respond() {
    ResponseFrame r;
    r.magic = FrameMagic;
    r.crc = kNoCrc;
    const FrameBytes b = r.Pack();
    input_.insert(input_.end(), b.begin(), b.end());
  }

  EngineCore& core_;
  const FlashChipInfo& chip_;
  std::vector<uint8_t> block0_;
  std::deque<uint8_t> input_;
  size_t served_ = 0;
};

// Everything below `folder`, which must be only regular files directly in it.
void CheckOnlyFilesIn(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    fuzz::Check(entry.is_regular_file() && !entry.is_symlink(), kName, "read-back made something not a file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::FuzzFolder* root = new fuzz::FuzzFolder("tarnoset-fuzz-boot");
  const std::string out = root->Path() + "upload_nand/";
  std::filesystem::create_directory(out);

  const FlashChipInfo chip{100, 0x4000, 2048, 64, 0, 0};
  std::vector<uint8_t> block0(static_cast<size_t>(chip.BlockSize), 0xFF);
  std::copy_n(data, std::min(size, block0.size()), block0.begin());

  EngineCore core(LinkKind::kSerial);
  core.SetDataFolder(out);
  core.SetOutputPath(out + "upload.ptt");
  FlashLink link(core, chip, block0);
  FlashContext context(core, link, chip);
  for (int32_t b = 0; b < chip.BlockCount; ++b) context.ibt.SetGood(b, (b % 13) != 5);

  const int32_t result = ReadByPartitionTable(context);
  const FlashPartitionTable& t = context.flashTable;
  fuzz::Check(
      result == 0 || result == 1 || result == 2 || (result >= 3 && result < 3 + t.count) || core.StopRequested(), kName,
      "result");

  // Nothing outside the folder, and nothing but files inside it.
  size_t rootEntries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root->Path())) {
    ++rootEntries;
    fuzz::Check(entry.path().filename() == "upload_nand", kName, "a file was made outside upload_nand");
  }
  fuzz::Check(rootEntries == 1, kName, "upload_nand missing");
  CheckOnlyFilesIn(out);
  for (int i = 0; i < t.count; ++i) {
    const std::string name = PartitionFileName(t, i);
    fuzz::Check(!name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
                    name != "." && name != "..",
                kName, "partition file name leaves the folder");
    fuzz::Check(name.rfind("parti_", 0) == 0, kName, "partition file name prefix");
  }
  if (result != 1) {
    // The report lists the complete files; it is itself kept as .partial
    // when the boot image is not complete.
    struct stat st {};
    fuzz::Check(stat((out + "upload.ptt").c_str(), &st) == 0 || stat((out + "upload.ptt.partial").c_str(), &st) == 0,
                kName, "table read but no report");
  }
  // Only the read-back's own files, each complete or marked .partial: no
  // temporary file is left behind.
  std::set<std::string> expected = {"boot_nand.bin", "upload.ptt"};
  for (int i = 0; i < t.count; ++i) expected.insert(PartitionFileName(t, i));
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    std::string name = entry.path().filename();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) name.resize(name.size() - 8);
    fuzz::Check(expected.count(name) == 1, kName, "a file the read-back does not make was left");
  }

  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  return 0;
}
