#pragma once
// What `handset-sim inspect` shows of a flash image: the chip, its bad
// blocks, which blocks hold data, the manager block, and the target
// partition table that block 0 carries (in the layout its version byte
// selects), or the bytes of one block.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/flash_image.h"

namespace tarnoset::sim {

// Offsets in block 0 where the handset's boot code keeps its tables.
inline constexpr uint32_t kBootMagicOffset = 0x20;
inline constexpr uint32_t kBootVersionOffset = 0xFE;
inline constexpr uint32_t kTableV3Last = 0x5E8;  // entry k at 0x5E8 - 24k, 32 entries
inline constexpr uint32_t kTableV2Last = 0x7C0;  // entry k at 0x7C0 - 64k, 16 entries
inline constexpr uint32_t kFirstBlockCounterOffset = 0x3FBC;

nlohmann::json DescribeImage(const FlashImage& image);
std::string DescribeImageText(const nlohmann::json& summary);

// The pages of one block (all of them, or one), hex of data and spare.
nlohmann::json DescribeBlock(const FlashImage& image, uint32_t block, std::optional<uint32_t> page);
std::string DescribeBlockText(const nlohmann::json& block);

// The block's bytes as the loader would send them: RawBlockSize bytes (each
// page's data then its spare) or, data only, B bytes.
std::string BlockBytes(const FlashImage& image, uint32_t block, bool withSpare);

}  // namespace tarnoset::sim
