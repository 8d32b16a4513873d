// tarnoset-cli: the engine without a window.
//
// Each command group lives in a file of its own with one Register*Commands
// function; adding a group is one line below.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/cli_options.h"
#include "cli/flash_commands.h"
#include "cli/info_command.h"
#include "cli/link_options.h"
#include "cli/ptt_commands.h"
#include "common/program_folder.h"

int main(int argc, char** argv) {
  using namespace tarnoset;
  CliOptions options;
  CLI::App app{"Tarnoset: program, read back and erase the NAND flash of handsets", "tarnoset-cli"};
  app.require_subcommand(1);
  // Subcommands made after this inherit it: the global options are accepted
  // after the command as well.
  app.fallthrough();

  // Global options, before or after the command.
  app.add_option("--home", options.home, "program folder (settings, FlashChip.ini, dl_log.txt, upload_nand)");
  app.add_flag("--json", options.json, "print JSON instead of text");
  // Link options (--port, --baud, --debug) are added here by their group.
  LinkOptions link;
  RegisterLinkOptions(app, link);

  // Command groups.
  RegisterPttCommands(app, options);
  RegisterInfoCommand(app, options, link);
  RegisterFlashCommands(app, options, link);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }

  if (!options.home.empty()) SetProgramFolder(options.home);
  if (!options.command) return kExitUsage;
  return options.command();
}
