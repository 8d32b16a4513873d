/*
 * Converts partition tables between the run's own form and the two layouts kept in the boot image,
 * and derives the report and file names from a table read back. For writing,
 * BuildTargetPartitionTables fills both layouts and the Place functions copy them into an image.
 * For reading, ParseFlashPartitionTable fills the layout that matches the image's version, and the
 * accessors, the report and the file names work from that. Version 2 has separate positions for
 * writing and reading, so the two directions cannot share offsets.
 */
#include "flash/target_tables.h"

#include <algorithm>

#include "common/format.h"
#include "common/gbk.h"
#include "common/little_endian.h"

namespace tarnoset {
namespace {

void FillV2Entry(TargetTableV2::Entry& e, const PartitionEntry& p) {
  StoreLe32(&e[0], p.offset);
  StoreLe32(&e[4], p.size);
  StoreLe32(&e[8], p.contentSize);
  StoreLe32(&e[12], p.protectedValue);
  StoreLe32(&e[16], p.shadow);
  StoreLe32(&e[20], p.shadowAddress);
  StoreLe32(&e[24], p.executeAddress);
  std::copy(p.name.begin(), p.name.end(), e.begin() + 28);
  // 36..43 keep their bytes; 44..63 take the 20 bytes that follow the
  // execute address in the record, the digest.
  std::copy(p.digest.begin(), p.digest.end(), e.begin() + 44);
}

void FillV3Entry(TargetTableV3::Entry& e, const PartitionEntry& p) {
  StoreLe32(&e[0], p.offset);
  StoreLe32(&e[4], p.size);
  StoreLe32(&e[8], p.flags);
  StoreLe32(&e[12], p.id);
  std::copy(p.name.begin(), p.name.end(), e.begin() + 16);
}

// An unused entry is all 0xFF, except that the first one gets offset 0 as the end mark.
// ParseFlashPartitionTable stops at either value.
template <typename Entry>
void MarkUnused(Entry& e, bool endMark) {
  e.fill(0xFF);
  if (endMark) StoreLe32(&e[0], 0);
}

std::string BytesUpToZero(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A line of the report holds the name as the handset stores it; only bytes
// that would break the line apart are replaced.
std::string ReportName(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return name;
}

// The name is decoded before it is checked: the trail byte of a GBK
// character may be 0x5C, which is not a '\' there. Bytes that are no GBK
// text become '_' as well.
std::string SafeFileNamePart(const std::string& raw) {
  std::string name = raw;
  // Plain ASCII needs no decoding and counts as decoded.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool decoded = ascii;
  if (!ascii) {
    std::string utf8;
    decoded = GbkToUtf8(raw, utf8);
    if (decoded) name = utf8;
  }
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Checking byte by byte is sound after decoding, since UTF-8 uses only bytes of 0x80 and above
    // inside a multi-byte character. If decoding failed, those bytes are replaced too.
    const bool unsafe = u < 0x20 || u == 0x7F || c == '/' || c == '\\' || (!decoded && u >= 0x80);
    if (unsafe) c = '_';
  }
  return name;
}

}  // namespace

uint32_t TargetTableV2::Offset(int i) const { return LoadLe32(&entries[i][0]); }
uint32_t TargetTableV2::Size(int i) const { return LoadLe32(&entries[i][4]); }
uint32_t TargetTableV2::ContentSize(int i) const { return LoadLe32(&entries[i][8]); }
uint32_t TargetTableV2::ShadowAddress(int i) const { return LoadLe32(&entries[i][20]); }
uint32_t TargetTableV2::ExecuteAddress(int i) const { return LoadLe32(&entries[i][24]); }
// Starts at byte 29, not at 28 where FillV2Entry puts the name, and may run to the end of the
// entry when no zero is found.
std::string TargetTableV2::ReadBackName(int i) const { return BytesUpToZero(&entries[i][29], kEntrySize - 29); }

uint32_t TargetTableV3::Offset(int i) const { return LoadLe32(&entries[i][0]); }
uint32_t TargetTableV3::Size(int i) const { return LoadLe32(&entries[i][4]); }
uint32_t TargetTableV3::Flags(int i) const { return LoadLe32(&entries[i][8]); }
uint32_t TargetTableV3::Id(int i) const { return LoadLe32(&entries[i][12]); }
std::string TargetTableV3::Name(int i) const { return BytesUpToZero(&entries[i][16], 8); }

bool FlashPartitionTable::IsRaw(int i) const {
  if (IsV3()) return v3.Id(i) >= kRawPartitionId;
  // Version 2 compares a signed byte: 0x7F counts as 127 but 0x80 as -128. Version 3 compares the
  // whole unsigned word, so the same id can rank differently in the two.
  return static_cast<int8_t>(v2.ReadBackId(i)) >= static_cast<int8_t>(kRawPartitionId);
}

void BuildTargetPartitionTables(const PartitionTable& table, TargetTableV2& v2, TargetTableV3& v3) {
  // The clamp keeps a count from the table file within both entry arrays.
  const int count = std::clamp(table.count, 0, kMaxPartitions);
  for (int i = 0; i < count; ++i) {
    FillV2Entry(v2.entries[i], table.entries[i]);
    FillV3Entry(v3.entries[i], table.entries[i]);
  }
  bool endMarked = false;
  for (int i = count; i < kMaxPartitions; ++i) {
    MarkUnused(v2.entries[i], !endMarked);
    MarkUnused(v3.entries[i], !endMarked);
    // Set only after both tables have been marked, so each gets its end mark in the same entry.
    // With 5 partitions, entry 5 gets offset 0 and the later ones stay all 0xFF.
    endMarked = true;
  }
  // When every partition slot is taken, the end mark of version 3 falls here, while version 2 has
  // none and its reader stops at kMaxPartitions.
  for (int i = kMaxPartitions; i < TargetTableV3::kEntryCount; ++i) {
    MarkUnused(v3.entries[i], !endMarked);
    endMarked = true;
  }
}

// The table grows downward: entry 0 sits at the top position and each further one an entry size
// lower. The image must reach at least one entry size past the top.
void PlaceTableV2(const TargetTableV2& v2, std::span<uint8_t> image) {
  for (int k = 0; k < TargetTableV2::kEntryCount; ++k) {
    const auto& e = v2.entries[k];
    std::copy(e.begin(), e.end(), image.begin() + (kV2WriteTop - TargetTableV2::kEntrySize * k));
  }
}

void PlaceTableV3(const TargetTableV3& v3, std::span<uint8_t> image) {
  for (int k = 0; k < TargetTableV3::kEntryCount; ++k) {
    const auto& e = v3.entries[k];
    std::copy(e.begin(), e.end(), image.begin() + (kV3Top - TargetTableV3::kEntrySize * k));
  }
}

// Without a known magic the table is left untouched. On success only the layout in use is
// refilled, and the other keeps its old content. The block must reach past the highest entry and
// both header fields.
bool ParseFlashPartitionTable(std::span<const uint8_t> block0, FlashPartitionTable& table) {
  const uint32_t magic = LoadLe32(&block0[kBootImageMagicOffset]);
  if (magic != kBootImageMagicA && magic != kBootImageMagicB) return false;
  table.version = block0[kBootImageVersionOffset];
  table.count = 0;
  for (int k = 0; k < kMaxPartitions; ++k) {
    if (table.IsV3()) {
      const uint8_t* src = &block0[kV3Top - TargetTableV3::kEntrySize * k];
      std::copy(src, src + TargetTableV3::kEntrySize, table.v3.entries[k].begin());
    } else {
      const uint8_t* src = &block0[kV2ReadTop - TargetTableV2::kEntrySize * k];
      std::copy(src, src + TargetTableV2::kEntrySize, table.v2.entries[k].begin());
    }
  }
  // Counting ends at the first offset of 0 or 0xFFFFFFFF, so entries after such a gap are ignored
  // even though they were copied.
  while (table.count < kMaxPartitions) {
    const uint32_t offset = table.Offset(table.count);
    if (offset == 0 || offset == 0xFFFFFFFF) break;
    ++table.count;
  }
  return true;
}

int32_t CodeEndBlock(const FlashPartitionTable& table, int32_t blockSize) {
  // An empty table leaves only block 0 in use, hence 1 as the end.
  if (table.count == 0 || blockSize <= 0) return 1;
  int best = 0;
  // Entries need not be sorted, so the one with the highest offset is searched for. An offset of
  // 0x100000 and a size of 0x40000 with 0x20000-byte blocks give 0x140000 / 0x20000 = 10, the
  // block after the partition.
  for (int i = 1; i < table.count; ++i) {
    if (table.Offset(i) > table.Offset(best)) best = i;
  }
  const auto end = static_cast<int32_t>(table.Offset(best) + table.Size(best));
  return end / blockSize;
}

// Lists just the first table.count entries, which lets ReportCompleteFiles describe a partial
// read-back by passing a copy with a smaller count.
std::string BuildUploadReport(const FlashPartitionTable& table, int32_t blockSize) {
  std::string text = Format("Total partition number = %d.\n\n", table.count);
  // The name repeats kBootImageFileName as a literal, so the two must be changed together.
  text += "Boot NAND file name = boot_nand.bin.\n";
  text += Format("Boot NAND file size = 0x%08X\n", table.IsV3() ? static_cast<unsigned>(blockSize) : 0x4000u);
  for (int i = 0; i < table.count; ++i) {
    text += Format("\n[partition_#%02d]\n", i + 1);
    if (table.IsV3()) {
      const auto& t = table.v3;
      text += Format("id                 = 0x%02X\n", t.Id(i));
      text += "name               = " + ReportName(t.Name(i)) + "\n";
      text += Format("offset             = 0x%08X\n", t.Offset(i));
      text += Format("size               = 0x%08X\n", t.Size(i));
      text += Format("flag               = 0x%08X\n", t.Flags(i));
    } else {
      const auto& t = table.v2;
      // The id byte is taken as signed: 0x80 and above print as eight digits.
      const auto id = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(t.ReadBackId(i))));
      // An id byte of 0x85 becomes -123 and prints as 0xFFFFFF85.
      text += Format("id                 = 0x%02X\n", id);
      text += "name               = " + ReportName(t.ReadBackName(i)) + "\n";
      text += Format("offset             = 0x%08X\n", t.Offset(i));
      text += Format("size               = 0x%08X\n", t.Size(i));
      text += Format("content size       = 0x%08X\n", t.ContentSize(i));
      text += Format("shadow addres      = 0x%08X\n", t.ShadowAddress(i));
      text += Format("execute address    = 0x%08X\n", t.ExecuteAddress(i));
    }
  }
  text += "\n[partition_table_config_end]\n";
  return text;
}

std::string PartitionFileName(const FlashPartitionTable& table, int i) {
  // The number keeps file names distinct when partitions share a name: entry 0 called ABC gives
  // parti_01_ABC.
  const std::string prefix = Format("parti_%02d_", i + 1);
  std::string name;
  bool ended = false;
  if (table.IsV3()) {
    const auto& e = table.v3.entries[i];
    for (size_t k = 0; k < 8 && !ended; ++k) {
      if (e[16 + k] == 0)
        ended = true;
      else
        name.push_back(static_cast<char>(e[16 + k]));
    }
  } else {
    const auto& e = table.v2.entries[i];
    // At most seven bytes are taken, and a zero among them sets ended. ABCDEFG without a zero
    // therefore yields parti_01_ABCDEFGx for entry 0, while a shorter name gets no x.
    for (size_t k = 0; k < 7 && !ended; ++k) {
      if (e[29 + k] == 0)
        ended = true;
      else
        name.push_back(static_cast<char>(e[29 + k]));
    }
  }
  // The name comes from the flash, so path separators are replaced before it is joined to the data
  // folder; a/b becomes a_b.
  std::string fileName = prefix + SafeFileNamePart(name);
  // Seven name bytes of a version 2 entry leave the eighth 'x' of the pattern.
  if (!table.IsV3() && !ended) fileName.push_back('x');
  return fileName;
}

}  // namespace tarnoset
