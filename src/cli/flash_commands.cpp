#include "cli/flash_commands.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "cli/cli_messages.h"
#include "cli/json_output.h"
#include "cli/link_options.h"
#include "cli/run_command.h"
#include "common/format.h"
#include "common/program_folder.h"
#include "core/work_mode.h"
#include "ptt/partition_parser.h"

namespace tarnoset {
namespace {

constexpr const char* kUploadFolderName = "upload_nand/";
constexpr const char* kEeromWarning =
    "注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！\n确认要擦除?";

std::optional<int32_t> RangeIndex(const std::string& text, const std::map<std::string, int32_t>& names) {
  const auto it = names.find(text);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

bool ParseHex(const std::string& text, uint32_t& value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  return true;
}

int UsageError(const CliOptions& options, const std::string& text) {
  if (options.json) {
    PrintJson(Json{{"event", "result"}, {"exit", kExitUsage}, {"error", text}});
  } else {
    std::fprintf(stderr, "tarnoset-cli: %s\n", text.c_str());
  }
  return kExitUsage;
}

int NotStarted(const CliOptions& options, const std::string& text) {
  if (options.json) {
    PrintJson(Json{{"event", "result"}, {"exit", kExitFailed}, {"result", nullptr}, {"error", text}});
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  return kExitFailed;
}

int RunJob(const CliOptions& options, const LinkOptions& link, const RunRequest& request) {
  const CliRun run = RunToEnd(options, link, request);
  if (!run.started) return NotStarted(options, run.notStarted);
  const RunOutcome& outcome = run.outcome;
  if (options.json) {
    Json final{{"event", "result"},          {"exit", run.exitStatus},   {"result", outcome.result},
               {"stopped", outcome.stopped}, {"status", run.lastStatus}, {"error", outcome.message}};
    // Only a file that is there: one that could not be read whole is kept
    // as "<name>.partial" and is no output.
    std::error_code ec;
    if (request.mode == WorkMode::ReadCode && std::filesystem::is_regular_file(request.outputPath, ec)) {
      final["output"] = request.outputPath;
    }
    final["files"] = outcome.files;
    final["blocks_ng"] = run.badBlocks;
    PrintJson(final);
  } else if (outcome.stopped) {
    std::fprintf(stderr, "stopped\n");
  } else if (outcome.result == 0) {
    std::fprintf(stderr, "done\n");
  } else {
    std::fprintf(stderr, "failed: result %d, %s\n", outcome.result, outcome.message.c_str());
  }
  return run.exitStatus;
}

std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

int Upgrade(const CliOptions& options, const LinkOptions& link, const std::string& ptt, const std::string& rangeText) {
  if (link.port.empty()) return UsageError(options, "upgrade needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0}, {"1", 1}, {"code-and-fs", 0}, {"code", 1}});
  if (!range) return UsageError(options, "upgrade --range takes 0, 1, code-and-fs or code, not " + rangeText);

  RunRequest job = LinkRequest(link, WorkMode::CodeUpgrade);
  job.rangeIndex = *range;
  job.outputPath = FullPath(ptt);
  CliMessages messages;
  if (!std::filesystem::is_regular_file(job.outputPath)) {
    return NotStarted(options, "不能打开PTT文件，请确认该文件是否存在！ " + ptt);
  }
  if (LoadPartitionTable(job.table, job.outputPath, messages) != 0) {
    std::string text = "解析PTT文件错误！";
    for (const auto& m : messages.Shown()) text += "\n" + m.text;
    return NotStarted(options, text);
  }
  job.dataFolder = job.table.dataFolder;
  return RunJob(options, link, job);
}

int Read(const CliOptions& options, const LinkOptions& link, const std::string& rangeText, const std::string& start,
         const std::string& end) {
  if (link.port.empty()) return UsageError(options, "read needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0}, {"1", 1}, {"2", 2}, {"ptt", 0}, {"eerom", 1}, {"area", 2}});
  if (!range) return UsageError(options, "read --range takes 0, 1, 2, ptt, eerom or area, not " + rangeText);
  RunRequest job = LinkRequest(link, WorkMode::ReadCode);
  job.rangeIndex = *range;
  if (*range == 2) {
    if (start.empty() || end.empty()) return UsageError(options, "read --range area needs --start and --end");
    if (!ParseHex(start, job.rangeStart) || !ParseHex(end, job.rangeEnd)) {
      return UsageError(options, "--start and --end take up to 8 hex digits");
    }
    if (const std::string why = CheckAddressRange(job.rangeStart, job.rangeEnd); !why.empty()) {
      return UsageError(options, "--start and --end: " + why + "; give the area's first and last byte address");
    }
  }
  const std::string folder = ProgramFolder() + kUploadFolderName;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder)) return NotStarted(options, "创建目录失败！ " + folder);
  job.dataFolder = folder;
  job.outputPath = folder + (*range == 0 ? "upload.ptt" : *range == 1 ? "upload_eerom.bin" : "upload_range.bin");
  if (options.json) {
    PrintJson(Json{{"event", "output"}, {"path", job.outputPath}});
  } else {
    std::fprintf(stderr, "读取代码文件存储为: %s\n", job.outputPath.c_str());
  }
  return RunJob(options, link, job);
}

bool ConfirmEeromErase() {
  if (isatty(STDIN_FILENO) == 0) return false;
  std::fprintf(stderr, "警告！\n%s [是/否, y/N] ", kEeromWarning);
  std::fflush(stderr);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  const std::string a(answer);
  return a.rfind("y", 0) == 0 || a.rfind("Y", 0) == 0 || a.rfind("是", 0) == 0;
}

int Erase(const CliOptions& options, const LinkOptions& link, const std::string& rangeText, const std::string& start,
          const std::string& end, bool yes) {
  if (link.port.empty()) return UsageError(options, "erase needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0},
                                            {"1", 1},
                                            {"2", 2},
                                            {"3", 3},
                                            {"4", 4},
                                            {"fs", 0},
                                            {"area", 1},
                                            {"code", 2},
                                            {"code-and-fs", 3},
                                            {"eerom", 4}});
  if (!range) {
    return UsageError(options, "erase --range takes 0..4, fs, area, code, code-and-fs or eerom, not " + rangeText);
  }
  RunRequest job = LinkRequest(link, WorkMode::EraseFlash);
  job.rangeIndex = *range;
  if (*range == 1) {
    if (start.empty() || end.empty()) return UsageError(options, "erase --range area needs --start and --end");
    if (!ParseHex(start, job.rangeStart) || !ParseHex(end, job.rangeEnd)) {
      return UsageError(options, "--start and --end take up to 8 hex digits");
    }
    if (const std::string why = CheckAddressRange(job.rangeStart, job.rangeEnd); !why.empty()) {
      return UsageError(options, "--start and --end: " + why + "; give the area's first and last byte address");
    }
  }
  if (*range == 4 && !yes && !ConfirmEeromErase()) {
    return UsageError(options,
                      "erasing the EEROM area destroys the RF calibration and the IMEI: "
                      "confirm on a terminal or give --yes");
  }
  return RunJob(options, link, job);
}

}  // namespace

void RegisterFlashCommands(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  struct Args {
    std::string ptt, range = "0", start, end;
    bool yes = false;
  };
  auto upgradeArgs = std::make_shared<Args>();
  CLI::App* upgrade = app.add_subcommand("upgrade", "code upgrade: erase, program the partitions, then block 0");
  upgrade->add_option("--ptt", upgradeArgs->ptt, "partition table file")->required();
  upgrade->add_option("--range", upgradeArgs->range, "0 or code-and-fs (default), 1 or code");
  upgrade->callback([&options, &link, upgradeArgs] {
    options.command = [&options, &link, upgradeArgs] {
      return Upgrade(options, link, upgradeArgs->ptt, upgradeArgs->range);
    };
  });

  auto readArgs = std::make_shared<Args>();
  CLI::App* read = app.add_subcommand("read", "read the flash back into <home>/upload_nand/");
  read->add_option("--range", readArgs->range, "0 or ptt (default), 1 or eerom, 2 or area");
  read->add_option("--start", readArgs->start, "first byte address of the area (hex)");
  read->add_option("--end", readArgs->end, "last byte address of the area (hex)");
  read->callback([&options, &link, readArgs] {
    options.command = [&options, &link, readArgs] {
      return Read(options, link, readArgs->range, readArgs->start, readArgs->end);
    };
  });

  auto eraseArgs = std::make_shared<Args>();
  eraseArgs->range.clear();
  CLI::App* erase = app.add_subcommand("erase", "erase a range of the flash");
  erase->add_option("--range", eraseArgs->range, "0 fs, 1 area, 2 code, 3 code-and-fs, 4 eerom")->required();
  erase->add_option("--start", eraseArgs->start, "first byte address of the area (hex)");
  erase->add_option("--end", eraseArgs->end, "last byte address of the area (hex)");
  erase->add_flag("--yes", eraseArgs->yes, "erase the EEROM area without asking");
  erase->callback([&options, &link, eraseArgs] {
    options.command = [&options, &link, eraseArgs] {
      return Erase(options, link, eraseArgs->range, eraseArgs->start, eraseArgs->end, eraseArgs->yes);
    };
  });
}

}  // namespace tarnoset
