#include "cli/info_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_output.h"
#include "cli/run_command.h"
#include "common/format.h"
#include "link/flash_chip.h"

namespace tarnoset {
namespace {

// The work mode a run does not know: no operation, the run ends a success.
constexpr WorkMode kNoOperation = static_cast<WorkMode>(-1);

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int RunInfo(const CliOptions& options, const LinkOptions& link) {
  const CliRun run = RunToEnd(options, link, LinkRequest(link, kNoOperation));
  if (!run.started) {
    if (options.json) {
      PrintJson(Json{{"event", "result"}, {"exit", kExitFailed}, {"result", nullptr}, {"error", run.notStarted}});
    } else {
      std::fprintf(stderr, "%s\n", run.notStarted.c_str());
    }
    return kExitFailed;
  }
  const RunOutcome& outcome = run.outcome;
  const RunFindings& found = run.findings;
  const FlashChipInfo& chip = found.chip;
  const ChipId& id = found.chipId;
  // The manager block's state is known once the handset answered for it.
  const bool managerValid = found.managerBlockValid;

  if (options.json) {
    Json chipJson = nullptr;
    if (found.chipIdentified) {
      chipJson = Json{{"id", Json::array({id[0], id[1], id[2], id[3]})},
                      {"section", ChipSection(id[0], id[1])},
                      {"block_count", chip.BlockCount},
                      {"block_size", chip.BlockSize},
                      {"page_size", chip.PageSize},
                      {"spare_size", chip.SpareSize},
                      {"erase_time", chip.EraseTime},
                      {"write_time", chip.WriteTime}};
    }
    PrintJson(Json{{"event", "result"},
                   {"exit", run.exitStatus},
                   {"result", outcome.result},
                   {"stopped", outcome.stopped},
                   {"status", run.lastStatus},
                   {"error", outcome.message},
                   {"chip", chipJson},
                   {"bad_blocks", found.badBlocks},
                   {"manager_block_valid", managerValid}});
  } else {
    if (found.chipIdentified) {
      Print(Format("chip %s: %d blocks of %d bytes, pages of %d + %d spare bytes\n", ChipSection(id[0], id[1]).c_str(),
                   chip.BlockCount, chip.BlockSize, chip.PageSize, chip.SpareSize));
    }
    if (found.ibtRead) {
      std::string list;
      for (int32_t b : found.badBlocks) list += Format(" %d", b);
      Print(Format("bad blocks (%zu):%s\n", found.badBlocks.size(), found.badBlocks.empty() ? " none" : list.c_str()));
      Print(managerValid ? "manager block: valid\n" : "manager block: none valid\n");
    }
    if (outcome.stopped) {
      Print("stopped\n");
    } else if (outcome.result != 0) {
      Print(Format("failed: result %d%s%s\n", outcome.result, outcome.message.empty() ? "" : ", ",
                   outcome.message.c_str()));
    }
  }
  return run.exitStatus;
}

}  // namespace

void RegisterInfoCommand(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  CLI::App* info = app.add_subcommand("info", "boot the handset on the serial port and show its NAND chip");
  info->callback([&options, &link] {
    options.command = [&options, &link]() -> int {
      if (link.port.empty()) {
        std::fputs("info needs --port NAME\n", stderr);
        return kExitUsage;
      }
      return RunInfo(options, link);
    };
  });
}

}  // namespace tarnoset
