// tarnoset-cli: the engine without a window.
//
// Each command group lives in a file of its own with one Register*Commands
// function; adding a group is one line below.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/final_result.h"
#include "cli/flash_commands.h"
#include "cli/info_command.h"
#include "cli/link_options.h"
#include "cli/ptt_commands.h"
#include "cli/usage.h"
#include "cli/usb_commands.h"
#include "common/failure_text.h"
#include "common/program_folder.h"
#include "common/version.h"
#include "platform/console.h"
#include "run/english_texts.h"

namespace {

// --version and the end of --help: the program folder in use, and why.
std::string FolderText() {
  return "Program folder: " + tarnoset::ProgramFolder() + " (" + tarnoset::ProgramFolderSource() + ")";
}

int Main(int argc, char** argv) {
  using namespace tarnoset;
  CliOptions options;
  CLI::App app{"Tarnoset: program, read back and erase the NAND flash of handsets", "tarnoset-cli"};
  app.require_subcommand(1);
  // Subcommands made after this inherit it: the global options are accepted
  // after the command as well.
  app.fallthrough();

  // Global options, before or after the command.
  app.add_option("--home", options.home, "program folder (settings, FlashChip.ini, dl_log.txt, upload_nand)")
      ->type_name("DIR");
  app.add_flag("--json", options.json, "print JSON instead of text (one object per line, see events.md)");
  std::string lang;
  app.add_option("--lang", lang,
                 "language of the texts in text mode: zh keeps the system's Chinese texts, en shows them in English "
                 "(default: zh when the locale is Chinese, else en)")
      ->check(CLI::IsMember({"zh", "en"}))
      ->type_name("zh|en");
  // Link options (--port, --baud, --usbip, --usb, --device, --debug) are
  // added here by their group.
  LinkOptions link;
  RegisterLinkOptions(app, link);
  // The folder depends on --home, which is known only after the parse.
  app.set_version_flag("--version", [] { return std::string("tarnoset-cli ") + kVersion + "\n" + FolderText(); });
  app.footer([] {
    return FolderText() + "\nExit status: 0 success (every handset), 1 a run failed, 2 bad usage, 3 stopped (Ctrl-C).";
  });

  // Command groups.
  RegisterPttCommands(app, options);
  RegisterInfoCommand(app, options, link);
  RegisterFlashCommands(app, options, link);
  RegisterUsbCommands(app, options, link);
  ShowGlobalOptionsInSubcommandHelp(app);

  const std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
  bool emptyHome = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // --home must apply before --version or --help print the folder.
    std::optional<std::string> home;
    if (args[i] == "--home" && i + 1 < args.size()) home = args[i + 1];
    if (args[i].rfind("--home=", 0) == 0) home = args[i].substr(7);
    if (!home) continue;
    if (home->empty()) emptyHome = true;
    SetProgramFolder(*home);
  }
  if (emptyHome) {
    // Most often a variable that was not set ("--home $DIR"): running in the
    // default folder instead would put the run's files where nobody looks.
    for (const std::string& a : args) options.json = options.json || a == "--json";
    return PrintUsageError(options, "", "--home was given an empty folder name",
                           "give the program folder to use, or leave --home out for the default");
  }
  try {
    // CLI11 takes the words last first.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;  // --help, --version
    bool json = false;
    for (const std::string& a : args) json = json || a == "--json";
    options.json = json;
    const std::string hint = UnknownWordHint(app, args);
    std::string text = e.what();
    // CLI11 says "A subcommand is required" also for a misspelt one.
    if (!hint.empty()) text = hint;
    return PrintUsageError(options, "", text, json ? std::string() : "Run with --help for more information.");
  }

  if (!options.home.empty()) SetProgramFolder(options.home);
  options.english = lang.empty() ? !IsChineseLocale(MessagesLocale()) : lang == "en";
  if (!options.command) return kExitUsage;
  return options.command();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnoset;
  platform::PrepareConsole();
  try {
    return Main(argc, argv);
  } catch (...) {
    // Nothing may end the program with an abort: say what failed, as every
    // other failure is said, and end as a failed run.
    CliOptions options;
    for (int i = 1; i < argc; ++i) options.json = options.json || std::string(argv[i]) == "--json";
    FinalResult final;
    final.exit = kExitFailed;
    final.error = FailureText(std::current_exception());
    final.explanation = "tarnoset-cli ended on a failure it does not handle: " + final.error;
    try {
      PrintFinal(options, final);
    } catch (...) {
      std::fprintf(stderr, "tarnoset-cli: %s\n", final.error.c_str());
    }
    return kExitFailed;
  }
}
