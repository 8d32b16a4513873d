#pragma once
// upgrade --dry-run: what a code upgrade with a partition table file would
// do on a chip, and what would go wrong, without a handset.

#include <string>

#include "cli/cli_options.h"

namespace tarnoset {

// `range`: the upgrade range index (0 code and file system, 1 code area);
// `chip`: the chip's FlashChip.ini section ("EC,A1"), "" for a plan in
// bytes only. Exit 0 when the run would meet no problem, 1 otherwise.
int DryRun(const CliOptions& options, const std::string& ptt, int32_t range, const std::string& chip);

}  // namespace tarnoset
