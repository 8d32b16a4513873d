/*
 * Turns the upgrade, read and erase subcommands into run requests and reports how each run ended.
 * Parsing only fills an argument struct and stores a closure in options.command; the work starts
 * when that closure is called. Each command settles its range first, then the link and the program
 * folder, and passes a base request with two callbacks to RunJobs. RunJobs copies the base for
 * each handset, lets the first callback prepare every copy, runs them together and lets the second
 * add fields before a result is printed. Faults in the arguments end with kExitUsage, failed
 * preparations with kExitFailed.
 */
#include "cli/flash_commands.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "cli/cli_messages.h"
#include "cli/final_result.h"
#include "cli/json_output.h"
#include "cli/link_options.h"
#include "cli/plan_command.h"
#include "cli/run_command.h"
#include "cli/verify.h"
#include "common/files.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/program_folder.h"
#include "core/work_mode.h"
#include "platform/console.h"
#include "platform/files.h"
#include "ptt/image_file.h"
#include "ptt/partition_parser.h"
#include "run/english_texts.h"
#include "run/request_builder.h"
#include "run/result_texts.h"

namespace tarnoset {
namespace {

constexpr const char* kEeromWarning =
    "注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！\n确认要擦除?";

// The range names of every command, names first and the window's list
// indexes as aliases: the same name means the same area everywhere.
struct RangeName {
  const char* name;
  // Has a meaning only within its own table: "code" is 1 for upgrade, 0 for read and 2 for erase.
  int32_t index;
};
constexpr RangeName kUpgradeRanges[] = {{"code-and-fs", 0}, {"code", 1}};
// "ptt" named the read by the partition table before it was "code".
constexpr RangeName kReadRanges[] = {{"code", 0}, {"eerom", 1}, {"area", 2}, {"ptt", 0}};
constexpr RangeName kEraseRanges[] = {{"fs", 0}, {"area", 1}, {"code", 2}, {"code-and-fs", 3}, {"eerom", 4}};

// Compares text with text, so "2" matches index 2 while "02" and "Code" match nothing. An unknown
// word gives nullopt, which the callers turn into a usage error.
template <size_t N>
std::optional<int32_t> RangeIndex(const std::string& text, const RangeName (&names)[N]) {
  for (const RangeName& r : names) {
    if (text == r.name || text == std::to_string(r.index)) return r.index;
  }
  return std::nullopt;
}

// Lists each index once, under the first name that has it, so the preferred name must stand before
// its alias. kReadRanges gives "code (0), eerom (1), area (2)"; "ptt" is dropped because 0 is
// already listed.
template <size_t N>
std::string RangeList(const RangeName (&names)[N]) {
  std::string text;
  std::set<int32_t> listed;
  for (const RangeName& r : names) {
    if (listed.insert(r.index).second) text += Format("%s%s (%d)", text.empty() ? "" : ", ", r.name, r.index);
  }
  return text;
}

// Takes "1F" or "0x1F", both 31. A bare "0x" keeps its prefix, since nothing follows it, and then
// fails on the "x". On false, value is left as it was.
bool ParseHex(const std::string& text, uint32_t& value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  // With one to eight hex digits left, stoul can neither throw nor give more than 32 bits. A sign
  // or a space is refused here too, which stoul itself would accept.
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  return true;
}

std::string FolderProblemText(const FolderProblem& problem) {
  return "创建目录失败！ " + problem.folder + (problem.reason.empty() ? std::string() : ": " + problem.reason);
}

// For a command that fails before any run exists: result stays null and status empty in the final
// object. The exit status tells it from bad usage, which gives 2.
int NotStarted(const CliOptions& options, const std::string& command, const std::string& error,
               const std::string& explanation, const std::string& detail = {}) {
  FinalResult r;
  r.command = command;
  r.exit = kExitFailed;
  r.error = error;
  r.explanation = explanation;
  r.detail = detail;
  PrintFinal(options, r);
  return kExitFailed;
}

}  // namespace

// Judges the command line before the disk: a bad choice of link ends with kExitUsage, a program
// folder that cannot be used with kExitFailed. When a status comes back its message is already
// out, so the caller just returns it.
std::optional<int> CheckLinkAndFolder(const CliOptions& options, const LinkOptions& link, const std::string& command) {
  if (link.ports.empty() && link.usbip.empty() && !link.usb) {
    return PrintUsageError(options, command, command + " needs --port NAME",
                           "give the serial port of the handset, e.g. --port /dev/ttyUSB0 (several for several "
                           "handsets), or the USB one with --usbip HOST[:PORT] or --usb");
  }
  if (const std::string e = LinkChoiceError(link, command); !e.empty()) return PrintUsageError(options, command, e);
  std::set<std::string> seen;
  for (const std::string& p : link.ports) {
    // Compares folder names instead of the port texts, because RunJobs names the subfolders of
    // several handsets with the same function. Two spellings that lead to one folder are refused
    // as well.
    if (!seen.insert(HandsetFolderName(p)).second) {
      return PrintUsageError(options, command, "--port " + p + " is given twice");
    }
  }
  for (const UsbHandset& h : UsbHandsets(link)) {
    // Different handset names may still map to one folder name, so the folder names are compared
    // here too. An empty name is not compared.
    if (!h.name.empty() && !seen.insert(FolderNameOf(h.name)).second) {
      return PrintUsageError(options, command,
                             h.name + " and another handset would share the folder " + FolderNameOf(h.name));
    }
  }
  const ProgramHome home = FindProgramHome();
  const std::string& folder = home.folder;
  // The file name is appended without a separator, so home.folder must already end in one. A text
  // in unreachable means the file could not be looked at, which is reported apart from a file that
  // is simply not there. In both cases home.problem, if set, replaces the general advice.
  if (std::string unreachable; !IsRegularFile(folder + "FlashChip.ini", unreachable)) {
    const std::string& problem = home.problem;
    if (!unreachable.empty()) {
      return NotStarted(options, command, "cannot read the program folder " + folder + ": " + unreachable,
                        "the program folder cannot be read",
                        problem.empty() ? "give your user access to it, or point --home or TARNOSET_HOME at a "
                                          "folder of your own"
                                        : problem);
    }
    return NotStarted(options, command, "FlashChip.ini not found in " + folder,
                      "the chip parameter file is missing from the program folder",
                      problem.empty() ? "copy FlashChip.ini there, or point --home or TARNOSET_HOME at a folder "
                                        "that holds one"
                                      : problem);
  }
  return std::nullopt;
}

// Works in passes: make one target per handset, prepare every request, run them all, then report.
// The report pairs runs[i] with requests[i], so RunAllToEnd has to hand back the runs in the order
// of the requests.
int RunJobs(const CliOptions& options, const LinkOptions& link, const std::string& command, const RunRequest& base,
            const std::function<bool(RunRequest&, const std::string& handset, const std::string& folder,
                                     std::string& error)>& perHandset,
            const std::function<void(const CliRun&, const RunRequest&, FinalResult&)>& fields) {
  struct Target {
    RunRequest request;
    std::string handset;  // "" alone
  };
  std::vector<Target> targets;
  if (!link.ports.empty()) {
    for (const std::string& port : link.ports) {
      // A lone port gets an empty handset tag, so its lines carry no "[port]" prefix and its files
      // no subfolder. With ports A and B the tags are "A" and "B".
      Target t{base, link.ports.size() > 1 ? port : std::string()};
      t.request.port = port;
      targets.push_back(std::move(t));
    }
  } else {
    for (const UsbHandset& h : UsbHandsets(link)) {
      Target t{base, h.name};
      t.request.usbBackend = h.backend;
      t.request.usbDevice = h.device;
      t.request.usbSharedBackend = h.shared;
      targets.push_back(std::move(t));
    }
  }
  const bool several = targets.size() > 1;
  std::vector<RunRequest> requests;
  std::vector<std::string> handsets;
  for (Target& t : targets) {
    RunRequest& request = t.request;
    // Uses the same two functions as the duplicate checks in CheckLinkAndFolder, so names found
    // distinct there stay distinct here. A different mapping in one place only would let two
    // handsets share a folder.
    const std::string name = !several             ? std::string()
                             : link.ports.empty() ? FolderNameOf(t.handset)
                                                  : HandsetFolderName(t.handset);
    const std::string folder = several ? name + "/" : std::string();
    // Side by side, each handset needs debug files of its own; a run alone keeps those of the base
    // request. This comes before perHandset, and a failure returns before RunAllToEnd is reached.
    if (FolderProblem problem; several && request.debug && !PrepareHandsetDebugFiles(request, name, &problem)) {
      const std::string error = FolderProblemText(problem);
      return NotStarted(options, command, error, error);
    }
    std::string error;
    if (perHandset && !perHandset(request, t.handset, folder, error)) {
      return NotStarted(options, command, error, error);
    }
    requests.push_back(request);
    handsets.push_back(t.handset);
  }
  const std::vector<CliRun> runs = RunAllToEnd(options, link, requests, handsets);
  std::vector<FinalResult> finals;
  for (size_t i = 0; i < runs.size(); ++i) {
    FinalResult f = RunFinal(command, runs[i], requests[i]);
    // A run that did not start gets no fields of the command, so its final object lacks those
    // keys. This must come before the printing below, since FinalJson copies f.fields into the
    // output.
    if (runs[i].started && fields) fields(runs[i], requests[i], f);
    if (several && options.json) {
      Json j = FinalJson(f);
      // FinalJson names the event "result"; the change keeps a reader from taking one handset's
      // object for the end of the whole command.
      j["event"] = "handset_result";
      PrintJsonLine(stdout, j, runs[i].handset);
    } else {
      PrintFinal(options, f, runs[i].handset);
    }
    finals.push_back(f);
  }
  // front() needs at least one run. The commands therefore call CheckLinkAndFolder first, which
  // refuses a link with neither a port nor a USB choice.
  if (!several) return finals.front().exit;
  return PrintSummary(options, command, runs, finals);
}

namespace {

// FinalJson writes these keys after the common ones and would overwrite a common key of the same
// name, so new names must not repeat "status", "error" and the like.
void AddRunFields(const CliRun& run, FinalResult& f) {
  f.fields["files"] = run.outcome.files;
  f.fields["blocks_ng"] = run.badBlocks;
}

// The parser writes these fields and Upgrade reads them later, when the chosen command is run. The
// default range is a name from kUpgradeRanges and has to stay one.
struct UpgradeArgs {
  std::string ptt;
  std::string range = "code-and-fs";
  bool verify = false;
  bool dryRun = false;
  std::string chip;
};

int Upgrade(const CliOptions& options, const LinkOptions& link, const UpgradeArgs& a) {
  const auto range = RangeIndex(a.range, kUpgradeRanges);
  if (!range) {
    return PrintUsageError(options, "upgrade",
                           "upgrade --range takes " + RangeList(kUpgradeRanges) + ", not " + a.range);
  }
  // A dry run leaves before the link check, so it works without --port. The range is already
  // checked by then.
  if (a.dryRun) return DryRun(options, a.ptt, *range, a.chip);
  if (!a.chip.empty()) return PrintUsageError(options, "upgrade", "--chip belongs to --dry-run (a run reads the chip)");
  if (auto early = CheckLinkAndFolder(options, link, "upgrade")) return *early;

  RunRequest job = LinkRequest(link, "", WorkMode::CodeUpgrade);
  job.rangeIndex = *range;
  const std::string path = platform::AbsolutePath(a.ptt);
  CliMessages messages;
  PartitionTable table;
  TableProblem tableProblem;
  // The table is loaded once, before RunJobs copies the job for each handset, so a bad table is
  // reported a single time and before any run starts. The error text repeats the path as typed and
  // the explanation gives the absolute one, which shows how a relative name was resolved.
  switch (LoadUpgradeTable(job, path, table, messages, &tableProblem)) {
    case TableLoad::kOk: break;
    case TableLoad::kNoPath:
    case TableLoad::kCannotOpen:
      return NotStarted(options, "upgrade", "不能打开PTT文件，请确认该文件是否存在！ " + a.ptt,
                        !tableProblem.unreachable.empty()
                            ? "the partition table file cannot be reached: " + path + ": " + tableProblem.unreachable
                            : "the partition table file does not exist or is not a file: " + path);
    case TableLoad::kParseFailed: {
      std::string text = "解析PTT文件错误！";
      // What the loading would show as message boxes was collected in messages; each becomes a
      // further line of the error.
      for (const auto& m : messages.Shown()) text += "\n" + m.text;
      return NotStarted(options, "upgrade", text,
                        a.ptt + ": " +
                            PartitionTableExplanation(tableProblem.parseResult, tableProblem.partitionErrorText,
                                                      tableProblem.fileError, !messages.Shown().empty()));
    }
  }
  // Set on the base job so that each copy carries it; both callbacks below decide by r.verify.
  job.verify = a.verify;
  return RunJobs(
      options, link, "upgrade", job,
      [&](RunRequest& r, const std::string&, const std::string& folder, std::string& error) {
        if (!r.verify) return true;
        // The read-back of the check lands beside the user's other read-backs.
        FolderProblem problem;
        if (PrepareVerifyFolder(r, folder, &problem)) return true;
        error = FolderProblemText(problem);
        return false;
      },
      [&options](const CliRun& run, const RunRequest& r, FinalResult& f) {
        AddRunFields(run, f);
        if (!r.verify) return;
        f.fields["verify"] = VerifyJson(run.findings);
        // RunJobs calls this before it prints the final result, so the findings stand above the
        // verdict. With --json the "verify" field alone carries them and no text is written.
        if (!options.json) {
          const std::string text = VerifyText(run.findings);
          std::fwrite(text.data(), 1, text.size(), stderr);
        }
      });
}

// Serves read and erase. start and end count only when the range is the specified area; yes is
// offered by erase alone.
struct AreaArgs {
  std::string range;
  std::string start, end;
  bool yes = false;
};

// The error text leaves out the command's name, which the caller puts in front. The end is the
// last byte itself, not the one after it: 20000 to 3ffff spans 0x20000 bytes.
bool AreaBounds(const AreaArgs& a, RunRequest& job, std::string& error) {
  if (a.start.empty() || a.end.empty()) {
    error = "--range area needs --start and --end";
    return false;
  }
  // ParseHex writes straight into the job, so after a failure it may hold one new bound. Both
  // callers then return without using it.
  if (!ParseHex(a.start, job.rangeStart) || !ParseHex(a.end, job.rangeEnd)) {
    error = "--start and --end take up to 8 hex digits";
    return false;
  }
  if (const std::string why = CheckAddressRange(job.rangeStart, job.rangeEnd); !why.empty()) {
    error = "--start and --end: " + why + "; give the area's first and last byte address";
    return false;
  }
  return true;
}

int Read(const CliOptions& options, const LinkOptions& link, const AreaArgs& a) {
  const auto range = RangeIndex(a.range, kReadRanges);
  if (!range)
    return PrintUsageError(options, "read", "read --range takes " + RangeList(kReadRanges) + ", not " + a.range);
  RunRequest job = LinkRequest(link, "", WorkMode::ReadCode);
  job.rangeIndex = *range;
  std::string error;
  // Checked before the link, so a mistake in the bounds is reported as bad usage even when the
  // port is missing as well.
  if (*range == static_cast<int32_t>(ReadRange::SpecifiedArea) && !AreaBounds(a, job, error)) {
    return PrintUsageError(options, "read", "read " + error);
  }
  if (auto early = CheckLinkAndFolder(options, link, "read")) return *early;
  return RunJobs(
      options, link, "read", job,
      [&](RunRequest& r, const std::string& handset, const std::string& own, std::string& why) {
        FolderProblem problem;
        if (!PrepareReadBack(r, own, &problem)) {
          why = FolderProblemText(problem);
          return false;
        }
        // Tells where the data will go before any run starts, so the path is on record even if the
        // run fails. The text form goes to stderr and leaves stdout to the verdict.
        if (options.json) {
          PrintJsonLine(stdout, Json{{"event", "output"}, {"path", r.outputPath}}, handset);
        } else {
          const std::string line = (handset.empty() ? "" : "[" + PrintableText(handset) + "] ") +
                                   "读取代码文件存储为: " + PrintableText(r.outputPath) + "\n";
          std::fputs((options.english ? InEnglish(line) : line).c_str(), stderr);
        }
        return true;
      },
      [](const CliRun& run, const RunRequest& r, FinalResult& f) {
        // Only a file that is there: one that could not be read whole is
        // kept as "<name>.partial" and is no output.
        std::string unreachable;
        if (IsRegularFile(r.outputPath, unreachable)) f.fields["output"] = r.outputPath;
        AddRunFields(run, f);
        Json sums = Json::object();
        for (const std::string& path : run.outcome.files) {
          std::array<uint8_t, 20> digest{};
          // A file that cannot be digested is left out of "sha1" without failing the command; it
          // still appears in "files".
          if (!DigestImageFile(path, digest)) continue;
          std::string hex;
          // Two digits per byte keep leading zeros: 0x0a becomes "0a", so 20 bytes give 40
          // characters.
          for (uint8_t b : digest) hex += Format("%02x", b);
          sums[path] = hex;
        }
        f.fields["sha1"] = sums;
      });
}

// A question on the terminal, in English when text mode is.
void Ask(const std::string& question, bool english) {
  // Goes to stderr, which keeps questions out of output that is redirected from stdout. The
  // prompts end without a line break, hence the flush before the wait for a reply.
  std::fputs((english ? InEnglish(question) : question).c_str(), stderr);
  std::fflush(stderr);
}

// Waits for a line on the terminal, or for a stop (Ctrl-C), which answers no.
bool ReadYes(platform::Waitable stop) {
  std::string reply;
  // Anything but a complete line counts as no, be it a stop, the end of input or an error.
  if (platform::ReadTerminalLine(stop, 16, reply) != platform::LineRead::kLine) return false;
  // Only the start of the reply is compared: "y", "Yes" and "是的" agree, while an empty line or a
  // leading space declines.
  return reply.rfind("y", 0) == 0 || reply.rfind("Y", 0) == 0 || reply.rfind("是", 0) == 0;
}

// Without a terminal the answer is no, so a script has to give --yes. No run exists yet at this
// point, so there is no stop to wait on and kNoWaitable is passed.
bool ConfirmEeromErase(bool english) {
  if (!platform::IsTerminal(platform::StandardStream::kInput)) return false;
  Ask(std::string("警告！\n") + kEeromWarning + " [是/否, y/N] ", english);
  return ReadYes(platform::kNoWaitable);
}

// The run asks once the chip is known (only then are the whole blocks of
// the area known). Several handsets ask one at a time.
bool ConfirmAreaErase(const EraseArea& area, platform::Waitable stop, const std::string& handset, bool english) {
  if (!platform::IsTerminal(platform::StandardStream::kInput)) return false;
  // Static, so the runs of all handsets share it. It is held until the reply is in; otherwise a
  // second question could appear and take the answer meant for the first.
  static std::mutex asking;
  const std::lock_guard<std::mutex> lock(asking);
  Ask("\n警告！\n" + (handset.empty() ? "" : "[" + handset + "] ") + "The " + EraseAreaText(area) +
          ".\nErase these blocks? [是/否, y/N] ",
      english);
  return ReadYes(stop);
}

int Erase(const CliOptions& options, const LinkOptions& link, const AreaArgs& a) {
  const auto range = RangeIndex(a.range, kEraseRanges);
  if (!range) {
    return PrintUsageError(options, "erase", "erase --range takes " + RangeList(kEraseRanges) + ", not " + a.range);
  }
  RunRequest job = LinkRequest(link, "", WorkMode::EraseFlash);
  job.rangeIndex = *range;
  std::string error;
  if (*range == static_cast<int32_t>(EraseRange::SpecifiedArea) && !AreaBounds(a, job, error)) {
    return PrintUsageError(options, "erase", "erase " + error);
  }
  if (auto early = CheckLinkAndFolder(options, link, "erase")) return *early;
  // Asked after the link check, so nobody confirms an erase that could not start, and before
  // RunJobs, so one answer covers all the handsets. A refusal ends as a usage error with nothing
  // erased.
  if (*range == static_cast<int32_t>(EraseRange::Eerom) && !a.yes && !ConfirmEeromErase(options.english)) {
    return PrintUsageError(options, "erase",
                           "erasing the EEROM area destroys the RF calibration and the IMEI: "
                           "confirm on a terminal or give --yes");
  }
  const bool area = *range == static_cast<int32_t>(EraseRange::SpecifiedArea);
  const bool yes = a.yes;
  const bool english = options.english;
  return RunJobs(
      options, link, "erase", job,
      [area, yes, english](RunRequest& r, const std::string& handset, const std::string&, std::string&) {
        if (!area) return true;
        // Stored in the request and called while the run is going, after this callback has
        // returned, so it holds copies and no references.
        r.confirmAreaErase = [yes, handset, english](const EraseArea& blocks, platform::Waitable stop) {
          // With --yes the question is skipped and no terminal is needed; without it, input that
          // is not a terminal declines the erase.
          return yes || ConfirmAreaErase(blocks, stop, handset, english);
        };
        return true;
      },
      [](const CliRun& run, const RunRequest&, FinalResult& f) { AddRunFields(run, f); });
}

}  // namespace

// The closures run after this function has returned, so they share ownership of the argument
// structs. options and link are held by reference and must outlive the call of options.command.
void RegisterFlashCommands(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  auto up = std::make_shared<UpgradeArgs>();
  CLI::App* upgrade = app.add_subcommand("upgrade", "code upgrade: erase, program the partitions, then block 0");
  upgrade->add_option("--ptt", up->ptt, "partition table file")->required();
  upgrade->add_option("--range", up->range, "code-and-fs (0, the default) or code (1)");
  upgrade->add_flag("--verify", up->verify,
                    "read every partition and the boot image back afterwards and compare them with the images");
  upgrade->add_flag("--dry-run", up->dryRun, "no handset: print the plan and the problems the run would meet");
  upgrade->add_option("--chip", up->chip, "with --dry-run: the chip's FlashChip.ini section (EC,A1)");
  upgrade->callback(
      [&options, &link, up] { options.command = [&options, &link, up] { return Upgrade(options, link, *up); }; });

  auto readArgs = std::make_shared<AreaArgs>();
  // Set here because AreaArgs also serves erase, which has no default range.
  readArgs->range = "code";
  CLI::App* read = app.add_subcommand("read", "read the flash back into <home>/upload_nand/");
  read->add_option("--range", readArgs->range,
                   "code (0, the default: by the partition table), eerom (1) or area (2); ptt is code");
  read->add_option("--start", readArgs->start, "first byte address of the area (hex)");
  read->add_option("--end", readArgs->end, "last byte address of the area (hex)");
  read->callback([&options, &link, readArgs] {
    options.command = [&options, &link, readArgs] { return Read(options, link, *readArgs); };
  });

  // range stays empty, so --range is required: the user has to name what is to be erased.
  auto eraseArgs = std::make_shared<AreaArgs>();
  CLI::App* erase = app.add_subcommand("erase", "erase a range of the flash");
  erase->add_option("--range", eraseArgs->range, "fs (0), area (1), code (2), code-and-fs (3) or eerom (4)")
      ->required();
  erase->add_option("--start", eraseArgs->start, "first byte address of the area (hex)");
  erase->add_option("--end", eraseArgs->end, "last byte address of the area (hex)");
  erase->add_flag("--yes", eraseArgs->yes,
                  "erase without asking: the EEROM area, or an area whose whole blocks reach block 0, the EEROM "
                  "area or the reservoir");
  erase->callback([&options, &link, eraseArgs] {
    options.command = [&options, &link, eraseArgs] { return Erase(options, link, *eraseArgs); };
  });
}

}  // namespace tarnoset
