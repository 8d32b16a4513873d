#pragma once
// A partition table for tests that need one that parses: fw/fw.ptt in the
// folder, with a boot image of one 16 KiB block (fw/boot.bin) and one
// partition "kernel" (id 0x10, at 0x4000, 64 KiB) holding fw/kernel.bin
// (24 KiB).

#include <string>

#include "support/temp_dir.h"

namespace tarnoset::test {

// Writes the three files into `dir` and returns the table's path.
std::string WriteSmallTable(const TempDir& dir);

}  // namespace tarnoset::test
