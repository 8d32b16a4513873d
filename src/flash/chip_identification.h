#pragma once
// Chip identification: the loader reports the NAND ID, the chip's geometry
// comes from its section of "FlashChip.ini" in the program folder, and the
// geometry is checked and shown in the block grid. The same on both links;
// only the texts of a failed read and the closing log lines differ, as the
// engine's policy says. Also the command that hands the geometry to the
// loader.

#include <array>
#include <cstdint>
#include <string>

#include "core/engine_core.h"
#include "link/flash_chip.h"
#include "link/target_link.h"

namespace tarnoset {

using ChipId = std::array<uint8_t, 4>;

// The section name of a chip: its maker and device bytes, "%02X,%02X".
std::string ChipSection(uint8_t maker, uint8_t device);

// The chip information text: " %02X, %02X, %02X, %02X" when both ID pairs
// differ (id0 != id2 and id1 != id3), otherwise " %02X, %02X".
std::string ChipIdText(const ChipId& id);

// Reads the six keys of `section` from FlashChip.ini in `folder` (ending in
// '/'; the run's program folder) into `chip`; a missing key leaves its field as
// it was (IdentifyChip has zeroed them). BLOCK_NUM, SPARE_SIZE, ERASE_TIME
// and WRITE_TIME are read like GetInt (they may come from a later section),
// BLOCK_SIZE (kilobytes) and PAGE_SIZE like GetString (own section only).
// 0 when all six were found; the number missing (1..6); -1 when the file
// cannot be opened (or no folder was given).
int32_t LookupChip(const std::string& section, FlashChipInfo& chip, const std::string& folder);

// Zeroes `chip`, sends CMD_READ_NAND_ID and identifies the chip. 0; -1000
// no answer, -1001 bad magic or status, -2000 no chip (ID 0xFF), 20000 + the
// lookup's result in the engine's program folder, -2002 a geometry the flash
// operations cannot handle. Each
// failure shows its status text. `id` receives the ID bytes once read.
int32_t IdentifyChip(TargetLink& link, EngineCore& engine, FlashChipInfo& chip, ChipId* id = nullptr);

// CMD_SET_NAND_PARAM with the geometry and the two flags. 0; 15 with the
// error message "Set Nanf Flash Parameter fail!" (serial) or "Set Nand Flash
// Parameter fail!" (USB) when the loader did not acknowledge.
int32_t SetNandParameters(TargetLink& link, EngineCore& engine, const FlashChipInfo& chip);

}  // namespace tarnoset
