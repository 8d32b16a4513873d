#pragma once
// The last thing every command prints: in JSON one object with the event
// "result" (the same fields for every command), as text one line "done",
// "stopped" or "failed: ..." with what went wrong in English and what to try.

#include <string>

#include "cli/cli_options.h"
#include "cli/json_output.h"

namespace tarnoset {

struct FinalResult {
  std::string command;  // "upgrade", "read", "erase", "info", "ptt show", ...
  int exit = kExitFailed;
  Json result = nullptr;  // the run's or the parser's result; null when nothing ran
  bool stopped = false;
  std::string status;            // the status line at the end (the system's text)
  std::string error;             // the system's error message, "" when none
  std::string explanation;       // what the result means, in English
  std::string detail;            // on what it failed, why, and what to try; may be ""
  Json fields = Json::object();  // the command's own fields, after the common ones
};

Json FinalJson(const FinalResult& result);

// JSON (--json) on stdout, else the text ("done" and "stopped" on stdout, a
// failure on stderr); `handset` tags it.
void PrintFinal(const CliOptions& options, const FinalResult& result, const std::string& handset = {});

// The text form of a failed or stopped end (without the handset).
std::string FinalText(const FinalResult& result);

// A bad command line: exit 2.
int PrintUsageError(const CliOptions& options, const std::string& command, const std::string& text,
                    const std::string& hint = {});

}  // namespace tarnoset
