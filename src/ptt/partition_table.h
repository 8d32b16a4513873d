#pragma once
// The parsed partition table file (.ptt): the boot NAND image and up to 16
// partitions with their places in the flash, sizes, attributes and image
// files. The record is copied whole into a run's settings, and the flash
// operations take its fields by name into the handset's own partition tables.

#include <array>
#include <cstdint>
#include <string>

namespace tarnoset {

inline constexpr int kMaxPartitions = 16;
inline constexpr size_t kPartitionNameBytes = 8;
inline constexpr size_t kPartitionDigestBytes = 20;

// Bits of PartitionEntry::flags.
inline constexpr uint32_t kPartitionFlagProtected = 1u << 0;  // partition_protected not 0
inline constexpr uint32_t kPartitionFlagLoad = 1u << 1;       // partition_load equals 1
inline constexpr uint32_t kPartitionFlagExec = 1u << 2;       // partition_exec equals 1
inline constexpr uint32_t kPartitionFlagHeader = 1u << 3;     // partition_header equals 1

// One partition. Fields in the order the handset's boot code expects them:
// the 20 bytes after executeAddress (the digest) travel into the target
// tables as they are.
struct PartitionEntry {
  uint32_t index = 0;           // position in the table, from 0
  uint32_t id = 0;              // partition_id
  uint32_t size = 0;            // partition_size, bytes
  uint32_t contentSize = 0;     // length of the image file, bytes
  uint32_t offset = 0;          // partition_offset, bytes from the start of the flash
  uint32_t freeSpace = 0;       // size - contentSize, modulo 2^32
  uint32_t protectedValue = 0;  // partition_protected; 1 becomes the content size
  // The first 8 bytes of partition_name as the file holds them (GBK), the rest
  // zero; a name of 8 or more bytes has no terminating zero.
  std::array<uint8_t, kPartitionNameBytes> name{};
  uint32_t shadow = 0;          // partition_shadow; 1 becomes the content size
  uint32_t shadowAddress = 0;   // partition_shadow_address
  uint32_t executeAddress = 0;  // partition_exec_address
  // SHA-1 of the image when partition_protected was 1, first byte first; else zero.
  std::array<uint8_t, kPartitionDigestBytes> digest{};
  uint32_t load = 0;    // partition_load
  uint32_t exec = 0;    // partition_exec
  uint32_t header = 0;  // partition_header
  uint32_t flags = 0;   // kPartitionFlag* bits

  // Every byte of the record set to `byte` (the parser marks unused records 0xFF).
  static PartitionEntry Filled(uint8_t byte) {
    const uint32_t word = 0x01010101u * byte;
    PartitionEntry e;
    e.index = e.id = e.size = e.contentSize = e.offset = e.freeSpace = e.protectedValue = word;
    e.name.fill(byte);
    e.shadow = e.shadowAddress = e.executeAddress = word;
    e.digest.fill(byte);
    e.load = e.exec = e.header = e.flags = word;
    return e;
  }

  friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

struct PartitionTable {
  std::string tablePath;          // full path of the .ptt file (UTF-8)
  std::string dataFolder;         // the table's folder ending in '/'; images are opened as dataFolder + name
  int32_t count = 0;              // 0 to 16
  std::string bootNandFileName;   // BootNand as read (UTF-8)
  uint32_t bootNandFileSize = 0;  // length of the boot image file, bytes
  // All 16 records. After a parse: records below count filled, the one at
  // count (when below 16) all 0xFF except offset 0 (the end mark), the rest 0xFF.
  std::array<PartitionEntry, kMaxPartitions> entries{};
  // partition_path of each record (UTF-8); names at or above count keep what
  // an earlier parse left.
  std::array<std::string, kMaxPartitions> fileNames{};
  // The table text shown by the partition table dialog (BuildTableText).
  std::string displayText;
};

}  // namespace tarnoset
