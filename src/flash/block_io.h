#pragma once
// Block-level transfers with the loader: programming one block from a buffer
// in chunks of whole pages, the small-page variant, and reading a block or a
// page. Over the serial port every chunk is checked by the CRC the loader
// computed; over USB by the ECC codes it returns for every 256 bytes.
// Callers handle bad blocks, retries and files; these handle one block.

#include <cstdint>
#include <span>

#include "flash/flash_context.h"

namespace tarnoset {

// Before a block is tried again: the link's own pause (serial 200 ms; USB
// cancels what is pending on its pipes, then 500 ms), or with `plainPause`
// 200 ms on both links. Messages are dispatched; a stop ends the pause.
void PauseBeforeRetry(FlashContext& context, bool plainPause);

// Programs `length` bytes of `data` (at most one block, or one raw block
// with spare) into `block` from its first page; the last page is padded
// with 0xFF. 0, or 100 + the failing WritePages code.
int32_t WriteBlock(FlashContext& context, std::span<const uint8_t> data, int32_t block, bool withSpare, int32_t length);

// One CMD_WRITE_MULTI_PAGE of `count` units. 0; 3 no answer; 4 bad answer
// (USB: also an ECC mismatch); 5 CRC mismatch (serial); 1 frame not sent,
// -999 data not sent, -1 an impossible request (USB).
int32_t WritePages(FlashContext& context, std::span<const uint8_t> data, int32_t block, int32_t firstPage,
                   int32_t count, bool withSpare);

// One CMD_WRITE_BLOCK_SP. Pads `buffer` in place with 0xFF up to the next
// whole unit, so it must have room for it. 0; -1000 more than 0x10000
// bytes; 3010 no acknowledgement.
int32_t WriteBlockSmallPage(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare,
                            int32_t length);

// Reads every page of `block` into `buffer` (B bytes, or the raw block size
// with spare). 0; 1000 no answer; 1001 + i page i missing; 1010 bad answer;
// 1100 CRC mismatch.
int32_t ReadBlock(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare);

// Reads `count` bytes (cut to P + S) of one page. 0; 100 no answer; 101 bad
// answer; 111 data missing; 110 CRC mismatch.
int32_t ReadPage(FlashContext& context, std::span<uint8_t> buffer, int32_t block, int32_t page, int32_t count);

// Bytes of a ReadBlock buffer, and of one chunk of a partition or a range.
inline int32_t BlockBytes(const FlashChipInfo& chip, bool withSpare) {
  return withSpare ? RawBlockSize(chip) : chip.BlockSize;
}

}  // namespace tarnoset
