#pragma once
// What the global options of tarnoset-cli leave for the commands, and how a
// command hands back its work: each command group registers its
// subcommands on the app and, when one of them is chosen, sets `command`.
// main() runs it after the whole command line is parsed and the global
// options are applied, so a command sees --home and the others whatever
// their place on the line.

#include <functional>
#include <string>

namespace tarnoset {

// Exit status of tarnoset-cli.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 3;

struct CliOptions {
  std::string home;   // --home: the program folder ("" keeps the default)
  bool json = false;  // --json: machine-readable output
  // Text mode shows the system's texts in English (--lang en, or a locale
  // that is not Chinese); --json always carries them as they are.
  bool english = false;

  // Set by the chosen command; returns the exit status.
  std::function<int()> command;
};

}  // namespace tarnoset
