#include "cli/info_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/terminal_view.h"
#include "common/format.h"
#include "link/flash_chip.h"
#include "run/uart_loader.h"

namespace tarnoset {
namespace {

using Json = nlohmann::ordered_json;

// The work mode a run does not know: no operation, the run ends a success.
constexpr int32_t kNoOperation = -1;

std::vector<int32_t> BadBlocks(const UartLoader& engine) {
  std::vector<int32_t> bad;
  for (int32_t b = 0; b < engine.Chip().BlockCount; ++b) {
    if (!engine.Flash().ibt.IsGoodBlock(b)) bad.push_back(b);
  }
  return bad;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int RunInfo(const CliOptions& options, const LinkOptions& link) {
  TerminalView view(options.json, stdout, stderr);
  UartLoader engine(link.port);
  engine.BindView(&view);
  engine.SetDebugMode(link.debug);
  engine.SetBaudChoice(BaudChoiceOf(link.baud));
  if (link.debug) engine.Reporter().OpenLog();

  const int32_t result = RunWithInterrupt(engine, [&engine] { return engine.Run(kNoOperation); });
  engine.Reporter().CloseLog();

  const bool identified = engine.ChipIdentified();
  const FlashChipInfo& chip = engine.Chip();
  const ChipId& id = engine.ChipIdBytes();
  // The IBT and the manager block are known only when their phases passed:
  // a run that failed setting the NAND parameters (-8) or reading the
  // manager block (-80) had read the IBT.
  const bool ibtRead = result == 0 || (!engine.StopRequested() && (result == -8 || result == -80));
  const std::vector<int32_t> bad = ibtRead ? BadBlocks(engine) : std::vector<int32_t>{};
  const bool managerValid = result == 0 && engine.Flash().managerBlock.IsValid();

  if (options.json) {
    Json chipJson = nullptr;
    if (identified) {
      chipJson = Json{{"id", Json::array({id[0], id[1], id[2], id[3]})},
                      {"section", ChipSection(id[0], id[1])},
                      {"block_count", chip.BlockCount},
                      {"block_size", chip.BlockSize},
                      {"page_size", chip.PageSize},
                      {"spare_size", chip.SpareSize},
                      {"erase_time", chip.EraseTime},
                      {"write_time", chip.WriteTime}};
    }
    const Json final{{"result", result},
                     {"stopped", engine.StopRequested()},
                     {"status", view.LastStatus()},
                     // A stopped run shows no error text, whatever its phase left behind.
                     {"error", result == 0 || engine.StopRequested() ? std::string() : engine.ErrorMessage()},
                     {"chip", chipJson},
                     {"bad_blocks", bad},
                     {"manager_block_valid", managerValid}};
    Print(final.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    if (identified) {
      Print(Format("chip %s: %d blocks of %d bytes, pages of %d + %d spare bytes\n", ChipSection(id[0], id[1]).c_str(),
                   chip.BlockCount, chip.BlockSize, chip.PageSize, chip.SpareSize));
    }
    if (ibtRead) {
      std::string list;
      for (int32_t b : bad) list += Format(" %d", b);
      Print(Format("bad blocks (%zu):%s\n", bad.size(), bad.empty() ? " none" : list.c_str()));
      Print(managerValid ? "manager block: valid\n" : "manager block: none valid\n");
    }
    if (engine.StopRequested()) {
      Print("stopped\n");
    } else if (result != 0) {
      Print(Format("failed: result %d%s%s\n", result, engine.ErrorMessage().empty() ? "" : ", ",
                   engine.ErrorMessage().c_str()));
    }
  }
  return ExitStatusOf(engine, result);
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
