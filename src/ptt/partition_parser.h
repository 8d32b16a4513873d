#pragma once
// The partition table file parser. A .ptt file is a private-profile file:
//
//   [partition_table_config_start]
//   number_of_partition=<0..16, decimal>
//   BootNand=<boot image file, relative to the table's folder>
//   [partition#01] ... [partition#16]
//   partition_id, partition_name, partition_path, partition_size,
//   partition_offset, partition_protected (required, hex), partition_shadow,
//   partition_shadow_address, partition_exec_address, partition_load,
//   partition_exec, partition_header (optional, hex, 0 when absent)
//
// A number whose digits do not fit in 32 bits fails the parse with a
// message naming its line: the reader would take it as 0xFFFFFFFF.
//
// Results are the parser's documented codes; a file that is missing, not a
// regular file or too large reads as a file without keys (result 1).
// Message boxes go to the MessageSink as the parse meets them.

#include <cstdint>
#include <string>

#include "ptt/partition_table.h"
#include "settings/ini_file.h"
#include "settings/message_sink.h"

namespace tarnoset {

// LoadPartitionTable results.
inline constexpr int32_t kPttOk = 0;
inline constexpr int32_t kPttCountMissing = 1;  // also: a content larger than its partition
inline constexpr int32_t kPttContentTooLarge = 1;
inline constexpr int32_t kPttCountTooLarge = 2;
inline constexpr int32_t kPttPartitionFailed = 3;
inline constexpr int32_t kPttBootNandMissing = 4;
inline constexpr int32_t kPttBootNandOpenFailed = 5;

// LoadPartitionEntry results.
inline constexpr int32_t kEntryIdMissing = 1000;
inline constexpr int32_t kEntryNameMissing = 1001;
inline constexpr int32_t kEntryPathMissing = 1002;
inline constexpr int32_t kEntrySizeMissing = 1003;
inline constexpr int32_t kEntryOffsetMissing = 1004;
inline constexpr int32_t kEntryProtectedMissing = 1005;
// A number of the section has more than 32 bits; a message names its line.
inline constexpr int32_t kEntryNumberTooLarge = 1006;
inline constexpr int32_t kEntryImageOpenFailed = 1009;
inline constexpr int32_t kEntryDigestOpenFailed = 1100;

class PartitionTableParser {
 public:
  // Parses into `table`, which keeps its content between parses (file names
  // above the count stay from an earlier parse).
  PartitionTableParser(PartitionTable& table, MessageSink& messages);

  // Parses the file at `tablePath` (a full path; the data folder is its
  // folder). On a non-zero result the table holds what was read so far.
  int32_t LoadPartitionTable(const std::string& tablePath);
  // Parses section "partition#NN" (NN = position + 1) into entry `position`
  // and measures its image. Needs the profile and data folder that
  // LoadPartitionTable set up.
  int32_t LoadPartitionEntry(int position);
  // 1 (after a message) when a partition's image is larger than the partition.
  int32_t CheckContentSizes();

  // "GET Partition parameter%02d error, #%d!" of the partition that ended the
  // last parse, "" when none did.
  const std::string& PartitionErrorText() const { return partitionErrorText_; }
  // Why the table file itself could not be read, "" when it could.
  const std::string& FileError() { return profile_.ProfileError(); }

 private:
  // ReadProfileNumber of `key`, and whether the number fits in 32 bits; one
  // that does not is shown with its section, key and value.
  int32_t ReadNumber(const std::string& section, const char* key, uint32_t& value, int base, bool& fits);
  // data folder + a name from the file. Names written on Windows may use '\'
  // between folders.
  std::string ImagePath(const std::string& name) const;

  PartitionTable& table_;
  MessageSink& messages_;
  IniFile profile_;
  std::string partitionErrorText_;
};

// One parse with a parser of its own.
int32_t LoadPartitionTable(PartitionTable& table, const std::string& tablePath, MessageSink& messages);

// The check of CheckContentSizes, for a table parsed elsewhere.
int32_t CheckContentSizes(const PartitionTable& table, MessageSink& messages);

}  // namespace tarnoset
