#include "cli/run_command.h"

#include <chrono>
#include <memory>

#include "cli/line_board.h"
#include "cli/port_diagnosis.h"
#include "cli/run_printer.h"
#include "cli/terminal_view.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/program_folder.h"
#include "link/uart/serial_port.h"
#include "platform/console.h"
#include "run/result_texts.h"
#include "run/run_controller.h"
#include "run/usb_backends.h"

namespace tarnoset {
namespace {

// The run result for which RunFinal adds advice about the port.
constexpr int32_t kPortOpenFailed = -3001;

struct Handset {
  Handset(const CliOptions& options, const LinkOptions& link)
      : view(options.json, link.debug, stdout, stderr),
        printer(options.json, link.debug, !options.json && platform::IsTerminal(platform::StandardStream::kError),
                stdout, stderr) {
    view.BeforeLine = [this] { printer.EndLine(); };
    view.SetEnglish(options.english);
  }
  TerminalView view;
  RunPrinter printer;
  RunController controller;
  std::chrono::steady_clock::time_point end;
};

}  // namespace

RunRequest LinkRequest(const LinkOptions& link, const std::string& port, WorkMode mode) {
  RunRequest request;
  request.link = LinkKind::kSerial;
  request.port = port;
  request.usbBackend = UsbBackendOf(link);
  if (!request.usbBackend.empty()) {
    request.link = LinkKind::kUsb;
    request.usbDevice = link.devices.empty() ? std::string() : link.devices.front();
  }
  request.baud = link.baud;
  request.handsetWaitSeconds = link.waitSeconds;
  request.debug = link.debug;
  request.mode = mode;
  request.programFolder = ProgramFolder();
  return request;
}

std::string HandsetFolderName(const std::string& port) {
  std::string path;
  uint32_t number = 0;
  // A port that does not map to a device path is used as it stands, so the result is still a
  // usable name.
  if (!PortDevicePath(port, path, number)) path = port;
  if (path.rfind("/dev/", 0) == 0) path = path.substr(5);
  return FolderNameOf(path);
}

// Works byte by byte, so a non-ASCII character in UTF-8 becomes one '_' for each of its bytes.
// "../x" gives "_.-x": once the first character is replaced, the name no longer starts with a dot.
// An empty name becomes "handset".
std::string FolderNameOf(const std::string& path) {
  std::string name;
  for (char c : path) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    name += c == '/' ? '-' : plain ? c : '_';
  }
  while (!name.empty() && name[0] == '.') name[0] = '_';  // never "." or ".."
  return name.empty() ? std::string("handset") : name;
}

std::vector<CliRun> RunAllToEnd(const CliOptions& options, const LinkOptions& link,
                                const std::vector<RunRequest>& requests, const std::vector<std::string>& handsets) {
  const bool terminal = !options.json && platform::IsTerminal(platform::StandardStream::kError);
  std::unique_ptr<LineBoard> board;
  if (terminal && requests.size() > 1) board = std::make_unique<LineBoard>(stderr, handsets);

  std::vector<std::unique_ptr<Handset>> hs;
  std::vector<CliRun> runs(requests.size());
  std::vector<RunController*> started;
  InterruptWatch interrupts;  // before the workers start, so that they inherit its mask
  const auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; i < requests.size(); ++i) {
    hs.push_back(std::make_unique<Handset>(options, link));
    Handset& h = *hs.back();
    runs[i].handset = handsets[i];
    if (!handsets[i].empty()) {
      h.view.SetHandset(handsets[i], board.get(), i);
      h.printer.SetHandset(handsets[i], board.get(), i);
    }
    h.controller.SetView(&h.view);
    h.controller.SetEventSink(&h.printer);
    h.controller.SetOnFinished([&h] { h.end = std::chrono::steady_clock::now(); });
    // A server that cannot be reached or a device that will not open would
    // leave the run looking for its DFU device for ever: say so now.
    if (requests[i].link == LinkKind::kUsb && !requests[i].usbHost) {
      UsbProblem problem;
      if (!CheckUsbTarget(requests[i].usbBackend, requests[i].usbDevice, &problem,
                          requests[i].usbSharedBackend ? StagePairing::kSamePort : StagePairing::kAny)) {
        runs[i].notStarted = problem.error;
        runs[i].notStartedDetail = problem.detail;
        continue;
      }
    }
    if (!h.controller.Start(requests[i], &runs[i].notStarted)) continue;
    runs[i].started = true;
    started.push_back(&h.controller);
  }
  interrupts.WaitForRuns(started);
  for (size_t i = 0; i < requests.size(); ++i) {
    Handset& h = *hs[i];
    h.printer.EndLine();
    CliRun& run = runs[i];
    if (!run.started) continue;
    if (!h.controller.StartError().empty()) {
      run.started = false;
      run.notStarted = h.controller.StartError();
      continue;
    }
    run.outcome = h.controller.Outcome();
    run.findings = h.controller.Findings();
    run.lastStatus = h.view.LastStatus();
    run.badBlocks = h.printer.BadBlocks();
    run.exitStatus = ExitStatusOf(run.outcome);
    run.seconds = std::chrono::duration<double>(h.end - begin).count();
  }
  return runs;
}

CliRun RunToEnd(const CliOptions& options, const LinkOptions& link, const RunRequest& request) {
  // The empty handset name leaves the output untagged, and a single request never gets a board.
  return RunAllToEnd(options, link, {request}, {""}).front();
}

FinalResult RunFinal(const std::string& command, const CliRun& run, const RunRequest& request) {
  FinalResult r;
  r.command = command;
  if (!run.started) {
    r.exit = kExitFailed;
    r.error = run.notStarted;
    r.explanation = "the run could not start";
    r.detail = run.notStartedDetail;
    return r;
  }
  const RunOutcome& outcome = run.outcome;
  r.exit = run.exitStatus;
  r.result = outcome.result;
  r.stopped = outcome.stopped;
  r.status = run.lastStatus;
  r.error = outcome.message;
  ResultContext context;
  context.link = request.link;
  context.waitSeconds = request.handsetWaitSeconds;
  context.mode = request.mode;
  context.rangeIndex = request.rangeIndex;
  context.operationPhaseReached = run.findings.operationPhaseReached;
  context.stopped = outcome.stopped;
  r.explanation = ResultExplanation(outcome.result, context);
  if (!outcome.stopped && !context.operationPhaseReached && outcome.result == kPortOpenFailed) {
    r.detail = DescribePortFailure(request.port, run.findings.portError);
  }
  return r;
}

int PrintSummary(const CliOptions& options, const std::string& command, const std::vector<CliRun>& runs,
                 const std::vector<FinalResult>& finals) {
  bool failed = false;
  bool stopped = false;
  for (const FinalResult& f : finals) {
    failed = failed || f.exit == kExitFailed || f.exit == kExitUsage;
    stopped = stopped || f.exit == kExitStopped;
  }
  const int exit = failed ? kExitFailed : stopped ? kExitStopped : kExitOk;
  size_t ok = 0;
  for (const FinalResult& f : finals) ok += f.exit == kExitOk ? 1 : 0;
  if (options.json) {
    FinalResult all;
    all.command = command;
    all.exit = exit;
    all.stopped = !failed && stopped;
    all.explanation = Format("%zu of %zu handsets succeeded", ok, finals.size());
    Json list = Json::array();
    for (size_t i = 0; i < finals.size(); ++i) {
      list.push_back(Json{{"handset", runs[i].handset},
                          {"exit", finals[i].exit},
                          {"result", finals[i].result},
                          {"explanation", finals[i].explanation},
                          {"seconds", runs[i].seconds}});
    }
    all.fields["handsets"] = list;
    PrintJsonLine(stdout, FinalJson(all));
    return exit;
  }
  // A handset's name and explanation may hold a server's bus id.
  std::vector<std::string> names;
  for (const CliRun& r : runs) names.push_back(PrintableText(r.handset));
  size_t width = 7;
  for (const std::string& n : names) width = std::max(width, n.size());
  std::string table = Format("%-*s  %-7s  %7s  %8s  %s\n", static_cast<int>(width), "handset", "outcome", "result",
                             "seconds", "explanation");
  for (size_t i = 0; i < finals.size(); ++i) {
    const FinalResult& f = finals[i];
    const char* outcome = f.exit == kExitOk ? "ok" : f.exit == kExitStopped ? "stopped" : "FAILED";
    const std::string result = f.result.is_number() ? std::to_string(f.result.get<int64_t>()) : "-";
    table += Format("%-*s  %-7s  %7s  %8.1f  %s\n", static_cast<int>(width), names[i].c_str(), outcome, result.c_str(),
                    runs[i].seconds, PrintableText(f.explanation).c_str());
  }
  table += Format("%zu of %zu handsets succeeded\n", ok, finals.size());
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  return exit;
}

}  // namespace tarnoset
