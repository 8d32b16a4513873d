#pragma once
// One run of tarnoset-cli: the request's engine on a run controller, the
// terminal view and the event printer bound to it, Ctrl-C asking it to
// stop. The commands build the request and print their final object from
// what comes back.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/link_options.h"
#include "run/engine.h"
#include "run/run_request.h"

namespace tarnoset {

struct CliRun {
  bool started = false;
  std::string notStarted;  // why the run could not start
  RunOutcome outcome;
  RunFindings findings;
  std::string lastStatus;          // the status line at the end
  std::vector<int32_t> badBlocks;  // from the run's block outcomes
  int exitStatus = kExitFailed;
};

// A request for `mode` on the link the options name.
RunRequest LinkRequest(const LinkOptions& link, WorkMode mode);

CliRun RunToEnd(const CliOptions& options, const LinkOptions& link, const RunRequest& request);

}  // namespace tarnoset
