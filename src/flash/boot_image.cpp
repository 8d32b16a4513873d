#include "flash/boot_image.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/little_endian.h"
#include "flash/block_file.h"
#include "flash/block_io.h"
#include "flash/download.h"
#include "flash/erase.h"
#include "flash/flash_results.h"
#include "flash/read_back.h"

namespace tarnoset {
namespace {

constexpr size_t kV2IbtOffset = 0x800;
constexpr size_t kV3PageClearOffset = 0x3800;

std::string BootImagePath(const FlashContext& context) {
  return context.ImagePath(context.Settings().partitionTable.bootNandFileName);
}

// Opens the boot NAND file, checks its size and reads it into a block of
// 0xFF. Returns 0, or the step that failed: 1 open, 2 size, 3 read.
int32_t LoadImage(FlashContext& context, std::vector<uint8_t>& image) {
  InputFile file(BootImagePath(context));
  if (!file.Open()) {
    context.reporter.WriteLog("\r\nOpen boot_nand file fail!\r\n");
    return 1;
  }
  const uint64_t size = file.Length();
  const uint64_t blockSize = static_cast<uint64_t>(context.chip.BlockSize);
  if (size != context.Settings().partitionTable.bootNandFileSize || size > blockSize) {
    context.SetMessageAndLog(
        Format("\r\nBOOT_NAND file size unmacth, boot_nand file size: 0x%X!\r\n", static_cast<unsigned>(size)));
    return 2;
  }
  image.assign(static_cast<size_t>(blockSize), 0xFF);
  if (!file.Read(std::span(image).first(static_cast<size_t>(size)))) return 3;
  return 0;
}

// Block 0 read back and compared with what was programmed. The serial
// loader's answer only says the data arrived whole, so a cell that did not
// take its bit shows only here. 0 equal; kBlockReadBackDiffers; or the
// ReadBlock code when it could not be read in four attempts.
int32_t CheckBlock0(FlashContext& context, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> read(image.size());
  const int32_t r = ReadWithRetries(context, read, 0, false, false);
  if (r != 0) {
    context.SetMessageAndLog(Format("\r\nRead back block #0 fail, error code %d.\r\n", r));
    return r;
  }
  const auto differs = std::mismatch(image.begin(), image.end(), read.begin());
  if (differs.first == image.end()) return 0;
  context.SetMessageAndLog(Format("\r\nBlock #0 read back differs from the image at 0x%X.\r\n",
                                  static_cast<unsigned>(differs.first - image.begin())));
  return kBlockReadBackDiffers;
}

int32_t ProgramBlock0(FlashContext& context, const std::vector<uint8_t>& image, int32_t eraseOffset,
                      int32_t writeOffset) {
  // From the erase of block 0 to the end of its programming and read-back
  // (about three seconds for 128 KiB at 921600 bits/s) a stop waits: cut
  // short there, the handset would be left without a boot image, or with
  // one nobody has read back. A stop that came before leaves block 0
  // untouched.
  EngineCore::StopHold hold(context.core);
  if (context.Interrupted()) return 0;
  // A failed erase or program is tried again from the erase, as a
  // partition's blocks are: a passing fault must not leave the handset
  // without a boot image. A block 0 that reads back otherwise than it was
  // programmed counts as a failed program; one that cannot be read back is
  // not erased again, as nothing says it is wrong.
  int32_t failure = 0;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeRetry(context, false);
    const int32_t erased = EraseBlocks(context, 0, 1);
    if (erased != 0) {
      context.SetMessageAndLog(Format("\r\nErase block #0 fail, error code %d.\r\n", erased));
      failure = erased + eraseOffset;
      continue;
    }
    context.reporter.ReportBlockErased(0);
    const int32_t written = WriteBlock(context, image, 0, false, context.chip.BlockSize);
    if (written != 0) {
      context.SetMessageAndLog(Format("\r\nWrite block #0 fail, error code %d.\r\n", written));
      failure = written + writeOffset;
      continue;
    }
    const int32_t checked = CheckBlock0(context, image);
    failure = checked == 0 ? 0 : checked + writeOffset;
    if (checked != kBlockReadBackDiffers) break;
  }
  if (failure != 0) {
    context.ReportBlock(0, BlockResult::kFailed, -1, failure);
    return failure;
  }
  context.programmedBlock0 = image;
  context.ReportBlock(0, BlockResult::kProgrammed);
  // The boot image counts one page's worth of the bar, whatever its size.
  context.reporter.AddBytes(context.Settings().partitionTable.bootNandFileSize,
                            static_cast<uint32_t>(context.chip.PageSize));
  return 0;
}

int32_t WriteBootImageV3(FlashContext& context) {
  std::vector<uint8_t> image;
  const int32_t loaded = LoadImage(context, image);
  if (loaded == 3) context.reporter.WriteLog("\r\nRead boot_nand file fail!\r\n");
  if (loaded != 0) return loaded;
  const size_t clearEnd = std::min(image.size(), kV3PageClearOffset + static_cast<size_t>(context.chip.PageSize));
  std::fill(image.begin() + kV3PageClearOffset, image.begin() + clearEnd, 0xFF);

  const uint8_t version = image[kBootImageVersionOffset];
  context.bootImageVersion = version;
  if (version != kBootImageV3) {
    context.SetMessageAndLog(Format("\r\nBootnand Major Version not compatible Version :%d", version));
    return -1;
  }

  std::vector<uint8_t> old(static_cast<size_t>(context.chip.BlockSize));
  const int32_t read = ReadWithRetries(context, old, 0, false, false);
  // A stop that ended the read: nothing is erased, the run takes the stopped path.
  if (read != 0 && context.Interrupted()) return 0;
  if (read != 0) {
    context.SetMessageAndLog(Format("\r\nRead FB from NAND fail :%d", read));
    return -2;
  }
  const uint32_t oldCounter = LoadLe32(&old[kFirstBlockCounterOffset]);
  uint32_t counter = 1;
  if (oldCounter >= kNoFirstBlockCounter) {
    context.SetMessageAndLog(Format("\nFirstBlock counter = %d\r\n", 1));
  } else {
    context.SetMessageAndLog(Format("\nFirstBlock counter : %d\r\n", static_cast<int>(oldCounter)));
    counter = oldCounter + 1;
  }

  std::fill(image.begin() + 0x300, image.begin() + 0x600, 0xFF);
  std::fill(image.begin() + 0x204, image.begin() + 0x2C0, 0xFF);
  StoreLe32(&image[kFirstBlockCounterOffset], counter);
  PlaceTableV3(context.tableV3, image);
  return ProgramBlock0(context, image, 1000, 2000);
}

}  // namespace

int32_t WriteBootImage(FlashContext& context) {
  std::vector<uint8_t> image;
  const int32_t loaded = LoadImage(context, image);
  if (loaded != 0) return loaded + 100;

  const uint8_t version = image[kBootImageVersionOffset];
  context.bootImageVersion = version;
  if (version == kBootImageV3) {
    context.reporter.WriteLog("\r\nBOOT NAND VERSION V3!\r\n");
    return WriteBootImageV3(context);
  }
  std::copy(context.ibt.bytes.begin(), context.ibt.bytes.end(), image.begin() + kV2IbtOffset);
  PlaceTableV2(context.tableV2, image);
  return ProgramBlock0(context, image, 100, 200);
}

}  // namespace tarnoset
