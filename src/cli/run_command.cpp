#include "cli/run_command.h"

#include <unistd.h>

#include "cli/run_printer.h"
#include "cli/terminal_view.h"
#include "run/run_controller.h"

namespace tarnoset {

RunRequest LinkRequest(const LinkOptions& link, WorkMode mode) {
  RunRequest request;
  request.link = LinkKind::kSerial;
  request.port = link.port;
  request.baud = link.baud;
  request.debug = link.debug;
  request.mode = mode;
  return request;
}

CliRun RunToEnd(const CliOptions& options, const LinkOptions& link, const RunRequest& request) {
  const bool terminal = !options.json && isatty(STDERR_FILENO) != 0;
  TerminalView view(options.json, link.debug, stdout, stderr);
  RunPrinter printer(options.json, link.debug, terminal, stdout, stderr);
  view.BeforeLine = [&printer] { printer.EndLine(); };

  RunController controller;
  controller.SetView(&view);
  controller.SetEventSink(&printer);
  CliRun run;
  InterruptWatch interrupts;
  if (!controller.Start(request, &run.notStarted)) return run;
  run.started = true;
  interrupts.WaitForRun(controller);
  printer.EndLine();

  run.outcome = controller.Outcome();
  run.findings = controller.Findings();
  run.lastStatus = view.LastStatus();
  run.badBlocks = printer.BadBlocks();
  run.exitStatus = ExitStatusOf(run.outcome);
  return run;
}

}  // namespace tarnoset
