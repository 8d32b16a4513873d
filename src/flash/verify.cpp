#include "flash/verify.h"

#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "flash/block_io.h"
#include "flash/read_back.h"
#include "flash/target_tables.h"

namespace tarnoset {
namespace {

// Through the file edge: the read-back's names are UTF-8 (parti_03_配置),
// which a stream opened by a narrow name on Windows would not find.
bool ReadAll(const std::string& path, std::vector<uint8_t>& bytes) {
  std::string contents;
  if (!ReadWholeFile(path, contents)) return false;
  bytes.assign(contents.begin(), contents.end());
  return true;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void CompareImage(const std::vector<uint8_t>& written, const std::vector<uint8_t>& read, int32_t blockSize,
                  int32_t firstFlashBlock, ImageCheck& check) {
  check.bytes = written.size();
  size_t at = 0;
  while (at < written.size() && at < read.size() && written[at] == read[at]) ++at;
  check.equal = at == written.size();
  if (check.equal) return;
  check.firstDifferentOffset = static_cast<int64_t>(at);
  check.firstDifferentBlock = blockSize > 0 ? static_cast<int32_t>(at / static_cast<size_t>(blockSize)) : 0;
  check.flashBlock = firstFlashBlock + check.firstDifferentBlock;
}

int32_t VerifyUpgrade(FlashContext& context, const std::string& folder) {
  context.imageChecks.clear();
  const RunSettings settings = context.Settings();  // a copy: the folders change below
  const PartitionTable& table = settings.partitionTable;
  std::vector<std::string> images;
  for (int32_t i = 0; i < table.count && i < static_cast<int32_t>(table.fileNames.size()); ++i) {
    images.push_back(context.ImagePath(table.fileNames[static_cast<size_t>(i)]));
  }

  context.core.SetDataFolder(folder);
  context.core.SetOutputPath(folder + "upload.ptt");
  const int32_t read = ReadByPartitionTable(context, 1);
  context.core.SetDataFolder(settings.dataFolder);
  context.core.SetOutputPath(settings.outputPath);
  if (read != 0) return kVerifyReadFailed + read;

  const int32_t blockSize = context.chip.BlockSize;
  int32_t result = 0;
  auto fail = [&](int32_t code, const ImageCheck& c) {
    if (result != 0) return;
    result = code;
    context.SetMessageAndLog(Format("Verify fail: %s differs from the flash at its block %d (flash block %d)\r\n",
                                    c.name.c_str(), c.firstDifferentBlock, c.flashBlock));
  };

  ImageCheck boot;
  boot.name = table.bootNandFileName.empty() ? std::string("boot image") : FileName(table.bootNandFileName);
  boot.imagePath = context.ImagePath(table.bootNandFileName);
  boot.readBackPath = folder + kBootImageFileName;
  std::vector<uint8_t> readBack;
  if (!ReadAll(boot.readBackPath, readBack)) readBack.clear();
  // Only the part of block 0 that the read-back copies can be compared.
  std::vector<uint8_t> written = context.programmedBlock0;
  if (written.size() > static_cast<size_t>(kBootImageReadBytes)) written.resize(kBootImageReadBytes);
  CompareImage(written, readBack, blockSize, 0, boot);
  context.imageChecks.push_back(boot);
  if (!boot.equal) fail(kVerifyBootImageDiffers, boot);

  for (size_t i = 0; i < images.size(); ++i) {
    ImageCheck check;
    check.partition = static_cast<int32_t>(i);
    check.name = FileName(table.fileNames[i]);
    check.imagePath = images[i];
    check.readBackPath = folder + PartitionFileName(context.flashTable, static_cast<int>(i));
    const int32_t first =
        blockSize > 0 ? static_cast<int32_t>(table.entries[i].offset / static_cast<uint32_t>(blockSize)) : 0;
    std::vector<uint8_t> image;
    if (!ReadAll(check.imagePath, image)) {
      // Nothing to compare the flash with is no match: the partition was
      // not checked.
      check.imageUnreadable = true;
      check.firstDifferentOffset = 0;
      check.firstDifferentBlock = 0;
      check.flashBlock = first;
      context.imageChecks.push_back(check);
      if (result == 0) {
        result = kVerifyPartitionDiffers + static_cast<int32_t>(i);
        context.SetMessageAndLog(
            Format("Verify fail: cannot read %s again to compare it with the flash\r\n", check.name.c_str()));
      }
      continue;
    }
    if (!ReadAll(check.readBackPath, readBack)) readBack.clear();
    // Partitions from the raw id on travel with their spare bytes.
    const bool raw = table.entries[i].id >= kRawPartitionId;
    CompareImage(image, readBack, BlockBytes(context.chip, raw), first, check);
    context.imageChecks.push_back(check);
    if (!check.equal) fail(kVerifyPartitionDiffers + static_cast<int32_t>(i), check);
  }
  return result;
}

}  // namespace tarnoset
