#pragma once
// tarnoset-cli upgrade | read | erase: the three work modes on the serial
// link, with a progress bar on a terminal or JSON events with --json, on one
// handset or on several side by side.

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "cli/cli_options.h"
#include "cli/final_result.h"
#include "cli/link_options.h"
#include "cli/run_command.h"

namespace tarnoset {

void RegisterFlashCommands(CLI::App& app, CliOptions& options, const LinkOptions& link);

// What every run needs before it starts: a port (each once) and
// FlashChip.ini in the program folder. The exit status when something is
// missing (after its final object), else nullopt.
std::optional<int> CheckLinkAndFolder(const CliOptions& options, const LinkOptions& link, const std::string& command);

// One run of `base` per handset (a port, a USB/IP server, a device on one
// USB backend), side by side: `perHandset` adjusts each request (`folder`
// is the handset's own subfolder, "NAME/", or "" for a run alone; false
// with `error` stops before any run starts),
// `fields` adds the command's own fields to each final object. On one
// handset its final object ends the output; on several a final object per
// handset ("handset_result") and a summary follow.
int RunJobs(const CliOptions& options, const LinkOptions& link, const std::string& command, const RunRequest& base,
            const std::function<bool(RunRequest&, const std::string& handset, const std::string& folder,
                                     std::string& error)>& perHandset,
            const std::function<void(const CliRun&, const RunRequest&, FinalResult&)>& fields);

}  // namespace tarnoset
