#include "ptt/partition_parser.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "ptt/image_file.h"

namespace tarnoset {
namespace {

const char kConfigSection[] = "partition_table_config_start";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Whether the digits the profile reader takes from `text` (after blanks, a
// sign and for base 16 an optional "0x", up to the first other character)
// fit in 32 bits; more would be read as 0xFFFFFFFF. A minus sign negates
// modulo 2^32 as it always did ("-1" for all bits), and text without
// digits reads as 0: both fit.
bool FitsIn32Bits(std::string_view text, int base) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      DigitValue(text[i + 2]) < 16) {
    i += 2;
  }
  uint64_t value = 0;
  for (; i < text.size() && DigitValue(text[i]) < base; ++i) {
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(text[i]));
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

}  // namespace

int32_t PartitionTableParser::ReadNumber(const std::string& section, const char* key, uint32_t& value, int base,
                                         bool& fits) {
  const int32_t chars = profile_.ReadProfileNumber(section, key, value, base);
  std::string gbk;
  profile_.ReadProfileBytes(section, key, gbk);
  fits = chars == 0 || FitsIn32Bits(gbk, base);
  if (!fits) {
    std::string text;
    profile_.ReadProfileString(section, key, text);
    messages_.Show(Format("[%s] %s=%s: the number does not fit in 32 bits (%s)", section.c_str(), key, text.c_str(),
                          base == 16 ? "0 to 0xFFFFFFFF" : "0 to 4294967295"),
                   "ERROR", MessageIcon::kError);
  }
  return chars;
}

PartitionTableParser::PartitionTableParser(PartitionTable& table, MessageSink& messages)
    : table_(table), messages_(messages) {}

std::string PartitionTableParser::ImagePath(const std::string& name) const {
  std::string path = table_.dataFolder + name;
  // Only the part after the data folder is converted, since a backslash in the folder's own path
  // may belong to a real name. With the folder "/d/", the name "img\a.bin" becomes "/d/img/a.bin".
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(table_.dataFolder.size()), path.end(), '\\', '/');
  return path;
}

int32_t PartitionTableParser::LoadPartitionTable(const std::string& tablePath) {
  partitionErrorText_.clear();
  table_.tablePath = tablePath;
  table_.entries.fill(PartitionEntry::Filled(0xFF));
  table_.dataFolder = FolderOf(tablePath);
  profile_.SetProfilePath(tablePath);

  uint32_t count = 0;
  bool countFits = true;
  const int32_t countChars = ReadNumber(kConfigSection, "number_of_partition", count, 10, countFits);
  table_.count = static_cast<int32_t>(count);
  if (countChars == 0) return kPttCountMissing;
  if (!countFits) return kPttCountTooLarge;
  // Compared unsigned, so "-1" (0xFFFFFFFF) is refused as well.
  if (count > static_cast<uint32_t>(kMaxPartitions)) return kPttCountTooLarge;

  for (int position = 0; position < table_.count; ++position) {
    const int32_t code = LoadPartitionEntry(position);
    if (code != 0) {
      partitionErrorText_ = Format("GET Partition parameter%02d error, #%d!", position + 1, code);
      return kPttPartitionFailed;
    }
  }
  // The record after the last partition ends the table for the handset.
  if (table_.count < kMaxPartitions) table_.entries[static_cast<size_t>(table_.count)].offset = 0;

  if (profile_.ReadProfileString(kConfigSection, "BootNand", table_.bootNandFileName) == 0) return kPttBootNandMissing;
  uint32_t bootSize = 0;
  if (!MeasureImageFile(ImagePath(table_.bootNandFileName), bootSize)) return kPttBootNandOpenFailed;
  table_.bootNandFileSize = bootSize;

  return CheckContentSizes();
}

int32_t PartitionTableParser::LoadPartitionEntry(int position) {
  if (position < 0 || position >= kMaxPartitions) return kEntryIdMissing;
  const std::string section = Format("partition#%02d", position + 1);
  const auto slot = static_cast<size_t>(position);
  PartitionEntry& entry = table_.entries[slot];
  entry = PartitionEntry{};
  entry.index = static_cast<uint32_t>(position);

  bool fits = true;
  if (ReadNumber(section, "partition_id", entry.id, 16, fits) == 0) return kEntryIdMissing;
  if (!fits) return kEntryNumberTooLarge;
  std::string name;
  // The handset reads the name's bytes as they stand in the file (GBK).
  if (profile_.ReadProfileBytes(section, "partition_name", name) == 0) return kEntryNameMissing;
  std::copy_n(name.begin(), std::min(name.size(), entry.name.size()), entry.name.begin());
  if (profile_.ReadProfileString(section, "partition_path", table_.fileNames[slot]) == 0) return kEntryPathMissing;

  if (ReadNumber(section, "partition_size", entry.size, 16, fits) == 0) return kEntrySizeMissing;
  if (!fits) return kEntryNumberTooLarge;
  if (ReadNumber(section, "partition_offset", entry.offset, 16, fits) == 0) return kEntryOffsetMissing;
  if (!fits) return kEntryNumberTooLarge;
  if (ReadNumber(section, "partition_protected", entry.protectedValue, 16, fits) == 0) {
    return kEntryProtectedMissing;
  }
  if (!fits) return kEntryNumberTooLarge;
  const uint32_t protectedAsRead = entry.protectedValue;
  const std::pair<const char*, uint32_t*> optional[] = {
      {"partition_shadow", &entry.shadow},
      {"partition_shadow_address", &entry.shadowAddress},
      {"partition_exec_address", &entry.executeAddress},
      {"partition_load", &entry.load},
      {"partition_exec", &entry.exec},
      {"partition_header", &entry.header},
  };
  for (const auto& [key, field] : optional) {
    ReadNumber(section, key, *field, 16, fits);
    if (!fits) return kEntryNumberTooLarge;
  }

  const std::string path = ImagePath(table_.fileNames[slot]);
  if (!MeasureImageFile(path, entry.contentSize)) {
    messages_.Show("不能打开文件: " + path, "ERROR", MessageIcon::kError);
    return kEntryImageOpenFailed;
  }
  entry.freeSpace = entry.size - entry.contentSize;

  entry.flags = (protectedAsRead != 0 ? kPartitionFlagProtected : 0u) | (entry.load == 1 ? kPartitionFlagLoad : 0u) |
                (entry.exec == 1 ? kPartitionFlagExec : 0u) | (entry.header == 1 ? kPartitionFlagHeader : 0u);
  // 1 in these two keys means "the whole image".
  if (entry.shadow == 1) entry.shadow = entry.contentSize;
  if (protectedAsRead == 1) {
    entry.protectedValue = entry.contentSize;
    if (!DigestImageFile(path, entry.digest)) {
      entry.digest.fill(0);
      messages_.Show("Open file fail", "Error", MessageIcon::kError);
      return kEntryDigestOpenFailed;
    }
  }
  return 0;
}

int32_t PartitionTableParser::CheckContentSizes() { return tarnoset::CheckContentSizes(table_, messages_); }

// Reports only the first partition that is too large; an image exactly as large as its partition
// passes. The count is clamped because the table need not come from a successful parse.
int32_t CheckContentSizes(const PartitionTable& table, MessageSink& messages) {
  const int count = std::clamp(table.count, 0, kMaxPartitions);
  for (int position = 0; position < count; ++position) {
    const PartitionEntry& entry = table.entries[static_cast<size_t>(position)];
    if (entry.contentSize > entry.size) {
      messages.Show(Format("Partition#%d content size too large(Partition size = 0x%x, content size = 0x%x)",
                           position + 1, entry.size, entry.contentSize),
                    "ERROR", MessageIcon::kError);
      return kPttContentTooLarge;
    }
  }
  return 0;
}

// The parser ends with the call and its PartitionErrorText with it, so the caller learns of a
// failure only from the code and the messages.
int32_t LoadPartitionTable(PartitionTable& table, const std::string& tablePath, MessageSink& messages) {
  PartitionTableParser parser(table, messages);
  return parser.LoadPartitionTable(tablePath);
}

}  // namespace tarnoset
