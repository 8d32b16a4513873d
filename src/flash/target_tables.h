#pragma once
// The handset's own partition tables, carried by the boot image in block 0.
// Version 2 images hold 16 entries of 64 bytes, version 3 images 32 entries
// of 24 bytes. Entries are kept as the bytes the handset stores, so that the
// boot image receives them unchanged and a table read back from block 0 can
// be taken over as it is.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "ptt/partition_table.h"

namespace tarnoset {

// A partition whose id is at or above this value holds raw blocks: every page
// with its spare bytes.
inline constexpr uint32_t kRawPartitionId = 0x71;

// Word at 0x20 of a boot image.
inline constexpr uint32_t kBootImageMagicA = 0x01234567;
inline constexpr uint32_t kBootImageMagicB = 0x01234576;
inline constexpr size_t kBootImageMagicOffset = 0x20;
inline constexpr size_t kBootImageVersionOffset = 0xFE;

// Where the boot image carries the tables. Entry k lies below entry k - 1
// (the last entry lowest). The version 2 table is stored 0x100 higher than it
// is read back: both placements are kept, since handsets in the field may rely
// on either.
inline constexpr size_t kV2WriteTop = 0x7C0;
inline constexpr size_t kV2ReadTop = 0x6C0;
inline constexpr size_t kV3Top = 0x5E8;

struct TargetTableV2 {
  static constexpr int kEntryCount = 16;
  static constexpr size_t kEntrySize = 64;
  using Entry = std::array<uint8_t, kEntrySize>;

  // Bytes 36..43 of a used entry are not given a value by the table build;
  // they stay as they are (zero in a new table).
  std::array<Entry, kEntryCount> entries{};

  uint32_t Offset(int i) const;
  uint32_t Size(int i) const;
  uint32_t ContentSize(int i) const;
  uint32_t ShadowAddress(int i) const;
  uint32_t ExecuteAddress(int i) const;
  // The read-back's view of an entry: a one-byte id at 28 and the name from 29.
  uint8_t ReadBackId(int i) const { return entries[i][28]; }
  // The name bytes from entry offset 29 up to a zero byte or the entry's end.
  std::string ReadBackName(int i) const;
};

struct TargetTableV3 {
  static constexpr int kEntryCount = 32;
  static constexpr size_t kEntrySize = 24;
  using Entry = std::array<uint8_t, kEntrySize>;

  std::array<Entry, kEntryCount> entries{};

  uint32_t Offset(int i) const;
  uint32_t Size(int i) const;
  uint32_t Flags(int i) const;
  uint32_t Id(int i) const;
  // The 8 name bytes up to the first zero byte.
  std::string Name(int i) const;
};

// Fills both tables from the partition table file's records: used entries
// from the records, the rest 0xFF with offset 0 in the first unused one.
void BuildTargetPartitionTables(const PartitionTable& table, TargetTableV2& v2, TargetTableV3& v3);

// Copies the tables into a boot image of at least 0x800 bytes at the places
// the handset's boot code reads them.
void PlaceTableV2(const TargetTableV2& v2, std::span<uint8_t> image);
void PlaceTableV3(const TargetTableV3& v3, std::span<uint8_t> image);

// The target partition table as read back from block 0.
struct FlashPartitionTable {
  uint8_t version = 0;  // byte 0xFE of block 0
  int count = 0;        // leading entries with an offset neither 0 nor 0xFFFFFFFF
  TargetTableV2 v2;     // filled when version is not 3
  TargetTableV3 v3;     // filled when version is 3 (entries 0..15)

  bool IsV3() const { return version == 3; }
  uint32_t Offset(int i) const { return IsV3() ? v3.Offset(i) : v2.Offset(i); }
  uint32_t Size(int i) const { return IsV3() ? v3.Size(i) : v2.Size(i); }
  // Bytes of a partition that the read-back copies: the whole partition for
  // version 3, the image length for version 2.
  uint32_t ReadLength(int i) const { return IsV3() ? v3.Size(i) : v2.ContentSize(i); }
  // Version 2 takes the id byte as a signed value, so only 0x71..0x7F are raw.
  bool IsRaw(int i) const;
};

// Parses block 0 (at least 0x800 bytes). Returns false when the magic at 0x20
// is missing; `table` is then left unchanged.
bool ParseFlashPartitionTable(std::span<const uint8_t> block0, FlashPartitionTable& table);

// The first block past the code: the end of the partition with the greatest
// offset, in blocks. A table without partitions ends the code after the boot
// block (1).
int32_t CodeEndBlock(const FlashPartitionTable& table, int32_t blockSize);

// The report "upload.ptt" as the program writes it (line feeds only; the file
// edge stores them as CR LF). `blockSize` is the size reported for a version 3
// boot image.
std::string BuildUploadReport(const FlashPartitionTable& table, int32_t blockSize);

// The file name of read-back partition i: "parti_%02d_" and up to 8 (version
// 3) or 7 (version 2, the last 'x' staying) name bytes. The name comes from
// the handset: bytes that could leave the folder or upset a terminal become
// '_', and GBK names become UTF-8.
std::string PartitionFileName(const FlashPartitionTable& table, int i);

}  // namespace tarnoset
