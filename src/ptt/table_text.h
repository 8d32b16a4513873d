#pragma once
// The partition table dialog's text of a parsed table, and the address
// parser of the range dialog. Both without widgets.

#include <cstdint>
#include <string>
#include <string_view>

#include "ptt/partition_table.h"

namespace tarnoset {

// The text shown for a parsed table, lines ended by CR LF, values lined up
// for a fixed-width box. UTF-8; partition names are shown from their GBK bytes.
std::string BuildTableText(const PartitionTable& table);

// Up to 8 hex digits, the first the most significant. Empty, longer or any
// other character (a "0x" too: the dialog's label shows it) gives 0.
uint32_t ParseHexAddress(std::string_view text);

}  // namespace tarnoset
