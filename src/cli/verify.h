#pragma once
// The "verify" field of an upgrade's final object, and its text lines.

#include <string>

#include "cli/json_output.h"
#include "run/engine.h"

namespace tarnoset {

// {"ok": bool, "images": [{"name", "partition", "bytes", "equal",
// "first_different_block", "flash_block", "offset"}...]}
Json VerifyJson(const RunFindings& findings);
// One line per image: "match: kernel.bin (36864 bytes)" or
// "DIFFER: rootfs.bin at its block 1 (flash block 5), byte 0x20000".
std::string VerifyText(const RunFindings& findings);

}  // namespace tarnoset
