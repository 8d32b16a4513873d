#pragma once
// The result codes of the flash operations that more than one place uses or
// tests, named. Each layer returns its own small codes and the layer above
// passes them on or adds its offset, so a code tells where a run failed; the
// numbers are what the handset's users and logs know and never change.

#include <cstdint>

namespace tarnoset {

// WriteBlock: the failing CMD_WRITE_MULTI_PAGE's code plus this.
inline constexpr int32_t kWriteBlockOffset = 100;
// Block 0 read back after programming differs from the image (a write
// code, as WriteBlock's are: the boot image adds its write offset).
inline constexpr int32_t kBlockReadBackDiffers = 110;
// A bad answer of CMD_WRITE_BLOCK_SP (either link).
inline constexpr int32_t kWriteBlockSpFailed = 3010;

// The partition download and the read-back of a file.
inline constexpr int32_t kImageFileFailed = 10000;      // cannot open, create or write the file
inline constexpr int32_t kPartitionOverflow = 11001;    // content or file larger than its blocks
inline constexpr int32_t kImageReadFailed = 12000;      // the image file ends early
inline constexpr int32_t kBlockTransferOffset = 20000;  // + the block's failing write or read code
inline constexpr int32_t kBlock0ReadOffset = 30000;     // + ReadBlock or ReadPage code of block 0

// DownloadCode: erasing a partition, or the code and file system area,
// failed; a partition or the boot image could not be written.
inline constexpr int32_t kDownloadEraseAreaFailed = 1;
inline constexpr int32_t kDownloadErasePartitionFailed = 11;
inline constexpr int32_t kDownloadWriteFailed = 100;

// Refused before anything is erased, read or written: a partition of the
// table file outside blocks 1 .. N - 75 (the upgrade), an area that ends
// below its start or lies past the chip (the area read and erase), a table
// whose partitions overlap, lie off the block grid or do not hold their
// images, or whose boot image is larger than block 0 (the upgrade).
inline constexpr int32_t kPartitionPlaceRefused = 13000;
inline constexpr int32_t kRangeRefused = 13001;
inline constexpr int32_t kUpgradePlanRefused = 13002;
// An area erase whose whole blocks reach block 0, the EEROM area or the
// reservoir, and nobody confirmed it: nothing was erased.
inline constexpr int32_t kAreaEraseNotConfirmed = 13003;

}  // namespace tarnoset
