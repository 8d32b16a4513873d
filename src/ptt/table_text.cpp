/*
 * Formats a parsed table as text for display and turns typed hex digits into an address.
 * BuildTableText writes the boot image and the totals first, then one block for each partition,
 * converting names from GBK on the way. Both functions work from their arguments alone and keep no
 * state between calls.
 */
#include "ptt/table_text.h"

#include <algorithm>

#include "common/format.h"
#include "common/gbk.h"

namespace tarnoset {
namespace {

// The name field may lack a terminating zero: at most its 8 bytes.
std::string NameForDisplay(const PartitionEntry& entry) {
  // Without a zero byte, find returns the end of the array and the view covers all 8 bytes, so
  // nothing past the field is read.
  const auto end = std::find(entry.name.begin(), entry.name.end(), 0);
  return GbkForDisplay(std::string_view(reinterpret_cast<const char*>(entry.name.data()),
                                        static_cast<size_t>(end - entry.name.begin())));
}

}  // namespace

std::string BuildTableText(const PartitionTable& table) {
  // A count outside 0 to 16 can remain from a refused parse; clamping keeps both loops inside the
  // arrays.
  const int count = std::clamp(table.count, 0, kMaxPartitions);
  uint32_t total = table.bootNandFileSize;
  for (int i = 0; i < count; ++i) total += table.entries[static_cast<size_t>(i)].contentSize;

  std::string text = Format("Total partition number = %d.\r\n\r\n", table.count);
  text += "Boot NAND file name = " + table.bootNandFileName + ".\r\n";
  text += Format("Boot NAND file size = 0x%08X", table.bootNandFileSize) + ".\r\n";
  text += Format("Total files size    = 0x%08X", total) + ".\r\n";
  for (int i = 0; i < count; ++i) {
    const PartitionEntry& entry = table.entries[static_cast<size_t>(i)];
    text += Format("\r\nPartition#%02d\r\n", i + 1);
    text += Format("id                 = 0x%02X\r\n", entry.id);
    text += "name               = " + NameForDisplay(entry) + "\r\n";
    text += "file               = " + table.fileNames[static_cast<size_t>(i)] + "\r\n";
    text += Format("offset             = 0x%08X\r\n", entry.offset);
    text += Format("size               = 0x%08X\r\n", entry.size);
    text += Format("content size       = 0x%08X\r\n", entry.contentSize);
  }
  return text;
}

// A result of 0 stands for rejected text as well as for a typed "0", so a caller that must tell
// them apart has to check the text itself.
uint32_t ParseHexAddress(std::string_view text) {
  if (text.empty() || text.size() > 8) return 0;
  uint32_t value = 0;
  for (const char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    // Each digit moves the earlier ones up by four bits: "1aF" goes 0x1, 0x1A, 0x1AF. The limit of
    // 8 digits means no bit is shifted out.
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace tarnoset
