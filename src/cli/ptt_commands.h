#pragma once
// tarnoset-cli ptt show FILE | ptt dump FILE

#include <CLI/CLI.hpp>

#include "cli/cli_options.h"

namespace tarnoset {

void RegisterPttCommands(CLI::App& app, CliOptions& options);

}  // namespace tarnoset
