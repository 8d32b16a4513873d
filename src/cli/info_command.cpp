/*
 * Runs the handset's preparation with a work mode that has no operation and reports what was found
 * out about its chip. The command shares CheckLinkAndFolder and RunJobs with the flash commands,
 * so it takes several handsets too. RunJobs calls AddFindings before it prints the final result,
 * so the text lines stand above the verdict.
 */
#include "cli/info_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/flash_commands.h"
#include "cli/json_output.h"
#include "cli/run_command.h"
#include "common/format.h"
#include "common/printable.h"
#include "link/flash_chip.h"

namespace tarnoset {
namespace {

// The work mode a run does not know: no operation, the run ends a success.
constexpr WorkMode kNoOperation = static_cast<WorkMode>(-1);

// Flushed at once so that these lines keep their place among those written to stderr.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void AddFindings(const CliOptions& options, const CliRun& run, FinalResult& f) {
  const RunFindings& found = run.findings;
  const FlashChipInfo& chip = found.chip;
  const ChipId& id = found.chipId;
  // The manager block's state is known once the handset answered for it.
  const bool managerValid = found.managerBlockValid;
  // Stays null when the chip was not identified, so the "chip" key is present either way.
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
  f.fields["chip"] = chipJson;
  f.fields["bad_blocks"] = found.badBlocks;
  f.fields["manager_block_valid"] = managerValid;
  // The fields above already carry everything; plain text would break up the JSON lines on stdout.
  if (options.json) return;
  const std::string prefix = run.handset.empty() ? "" : "[" + PrintableText(run.handset) + "] ";
  if (found.chipIdentified) {
    Print(prefix + Format("chip %s: %d blocks of %d bytes, pages of %d + %d spare bytes\n",
                          ChipSection(id[0], id[1]).c_str(), chip.BlockCount, chip.BlockSize, chip.PageSize,
                          chip.SpareSize));
  }
  // An empty list means "none" only once the table was read, so without it nothing is said of bad
  // blocks.
  if (found.ibtRead) {
    std::string list;
    // Blocks 5 and 17 give "bad blocks (2): 5 17".
    for (int32_t b : found.badBlocks) list += Format(" %d", b);
    Print(prefix +
          Format("bad blocks (%zu):%s\n", found.badBlocks.size(), found.badBlocks.empty() ? " none" : list.c_str()));
    Print(prefix + (managerValid ? "manager block: valid\n" : "manager block: none valid\n"));
  }
}

}  // namespace

void RegisterInfoCommand(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  CLI::App* info = app.add_subcommand("info", "boot the handset on the serial port and show its NAND chip");
  info->callback([&options, &link] {
    options.command = [&options, &link]() -> int {
      if (auto early = CheckLinkAndFolder(options, link, "info")) return *early;
      // The null callback makes RunJobs skip the preparation per handset, as this command writes
      // no files of its own.
      return RunJobs(
          options, link, "info", LinkRequest(link, "", kNoOperation), nullptr,
          [&options](const CliRun& run, const RunRequest&, FinalResult& f) { AddFindings(options, run, f); });
    };
  });
}

}  // namespace tarnoset
