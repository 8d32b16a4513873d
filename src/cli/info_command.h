#pragma once
// tarnoset-cli --port NAME [--baud N] info: the serial run up to the end of
// its preparation (boot, loader, chip, IBT, NAND parameters, manager block),
// then the ending of a run without an operation. Prints the chip, its bad
// blocks and whether the handset has a valid manager block.

#include <CLI/CLI.hpp>

#include "cli/cli_options.h"
#include "cli/link_options.h"

namespace tarnoset {

void RegisterInfoCommand(CLI::App& app, CliOptions& options, const LinkOptions& link);

}  // namespace tarnoset
