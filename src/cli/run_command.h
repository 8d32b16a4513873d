#pragma once
// The runs of tarnoset-cli: each request's engine on a run controller of its
// own, side by side when there are several (one per handset), with the
// terminal view and the event printer bound to it, Ctrl-C asking every run
// to stop. The commands build the requests and print their final objects
// from what comes back.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/final_result.h"
#include "cli/link_options.h"
#include "run/engine.h"
#include "run/run_request.h"

namespace tarnoset {

struct CliRun {
  std::string handset;  // the port name in a run on several handsets, else ""
  bool started = false;
  std::string notStarted;        // why the run could not start
  std::string notStartedDetail;  // and what to try, when known
  RunOutcome outcome;
  RunFindings findings;
  std::string lastStatus;          // the status line at the end
  std::vector<int32_t> badBlocks;  // from the run's block outcomes
  int exitStatus = kExitFailed;
  double seconds = 0;  // from the start to the end of the run
};

// A request for `mode` on the port `port`.
RunRequest LinkRequest(const LinkOptions& link, const std::string& port, WorkMode mode);

// A name for a port that may stand in a file name: the device path below
// /dev/ with '/' as '-' ("/dev/pts/3" gives "pts-3", COM3 "ttyS2").
std::string HandsetFolderName(const std::string& port);
// A handset's name made a folder name, for a port's path as above and for a
// USB handset's name (a server's HOST:PORT, a bus id): anything but
// letters, digits, '.', '_' and '-' becomes '_', '/' '-' ("127.0.0.1:3240"
// gives "127.0.0.1_3240", "1-4.2" stays).
std::string FolderNameOf(const std::string& name);

// Runs every request to its end, side by side; `handsets` tags each one's
// output ("" for a run alone).
std::vector<CliRun> RunAllToEnd(const CliOptions& options, const LinkOptions& link,
                                const std::vector<RunRequest>& requests, const std::vector<std::string>& handsets);
CliRun RunToEnd(const CliOptions& options, const LinkOptions& link, const RunRequest& request);

// The common part of a run's final object: exit, result, status, error,
// the explanation of the result and, for a port that would not open, what
// to do about it.
FinalResult RunFinal(const std::string& command, const CliRun& run, const RunRequest& request);

// The end of a command on several handsets: one table (text) or one final
// object with an entry per handset (JSON). The exit status is 0 only when
// every handset succeeded; 1 when one failed; else 3 (stopped).
int PrintSummary(const CliOptions& options, const std::string& command, const std::vector<CliRun>& runs,
                 const std::vector<FinalResult>& finals);

}  // namespace tarnoset
