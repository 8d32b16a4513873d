#pragma once
// tarnoset-cli upgrade | read | erase: the three work modes on the serial
// link, with a progress bar on a terminal or JSON events with --json.

#include <CLI/CLI.hpp>

#include "cli/cli_options.h"
#include "cli/link_options.h"

namespace tarnoset {

void RegisterFlashCommands(CLI::App& app, CliOptions& options, const LinkOptions& link);

}  // namespace tarnoset
