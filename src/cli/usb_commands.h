#pragma once
// tarnoset-cli devices [--usbip HOST[:PORT] | --usb]: the USB devices a
// backend sees (bus id, IDs, boot ROM or second stage).

#include <CLI/CLI.hpp>

#include "cli/cli_options.h"
#include "cli/link_options.h"

namespace tarnoset {

void RegisterUsbCommands(CLI::App& app, CliOptions& options, const LinkOptions& link);

}  // namespace tarnoset
