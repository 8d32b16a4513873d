#pragma once
// The manager block on the handset: asked for at the start of every run
// (saved as "bbm_rcb.bin" in debug mode), and built anew from the IBT and
// written into the two highest free reservoir blocks when a code upgrade
// finds no valid one.

#include <cstdint>

#include "flash/flash_context.h"

namespace tarnoset {

inline constexpr const char* kBadBlockMapFileName = "bbm_rcb.bin";

// Fills context.managerBlock (cleared first) and context.blockUse. 0 received
// (or not asked for: small-page chips); -1 the loader has none; after four
// attempts, the last one's 1000 no answer; 1001 the record did not arrive;
// 1010 bad magic; 1011 other status; 1100 CRC mismatch.
int32_t GetManagerBlock(FlashContext& context);

// Builds a new record from the IBT and writes it twice. 0; -1 the reservoir
// ran out; -2 / -3 no block for the first / second copy; -4 an erase failed;
// -5 a write failed.
int32_t CreateManagerBlock(FlashContext& context);

}  // namespace tarnoset
